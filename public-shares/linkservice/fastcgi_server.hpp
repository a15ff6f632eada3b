// The FastCGI responder over libfcgi: one thread per request in flight,
// with one more always waiting for the next connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/http.hpp"

namespace torvex::publicshares::linkservice {

using HTTPHandler = std::function<void(base::HTTPRequest&, base::HTTPResponse&)>;

// The library's one-time set-up: SIGPIPE and SIGUSR1 ignored first, so that
// it installs no handler of its own (its SIGUSR1 handler would make every
// later accept give up). Call while the process is single-threaded.
base::Error InitFastCGI();

// A listening socket several threads accept on.
class FastCGIListener {
 public:
  explicit FastCGIListener(int fd) : fd_(fd) {}
  ~FastCGIListener();
  FastCGIListener(const FastCGIListener&) = delete;
  FastCGIListener& operator=(const FastCGIListener&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  // Stops accepting and releases the socket. The descriptor number stays
  // taken (by /dev/null) until the listener goes away, so that a thread
  // still on its way into accept fails there instead of accepting on an
  // unrelated descriptor that reused the number.
  void Close();
  [[nodiscard]] bool closed() const;

 private:
  int fd_;
  mutable std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

struct FastCGIOptions {
  std::size_t max_threads = 4096;
};

// Serves requests from `listener` until it is closed, then returns; the
// error tells why accepting failed when it was not closed. Requests still
// running, and connections kept open by the web server, go on in their
// threads, which hold what they need.
base::Error ServeFastCGI(std::shared_ptr<FastCGIListener> listener, HTTPHandler handler,
                         FastCGIOptions options = {});

// The text after the status code of a CGI "Status:" line.
const char* statusText(int status);

}  // namespace torvex::publicshares::linkservice
