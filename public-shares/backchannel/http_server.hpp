// HTTP/1.1 on the backchannel socket: one thread per connection, the
// program's time limits, peers checked before a byte is read, downloads
// sent from the staged file straight to the socket, and a close that drops
// every connection at once.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "public-shares/backchannel/server.hpp"
#include "public-shares/backchannel/socket.hpp"
#include "public-shares/storage/activity.hpp"

namespace torvex::publicshares::backchannel {

using Handler = std::function<void(const base::Context&, const Request&, ResponseWriter&)>;

struct HTTPLimits {
  base::Duration header = std::chrono::seconds(10);   // from a request's first byte
  base::Duration request = std::chrono::seconds(30);  // the whole request
  base::Duration idle = std::chrono::seconds(30);     // waiting for the next request
};

// A connection's bytes: read with a deadline, written whole.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to `size` bytes; 0 at the end; an error past the deadline.
  virtual base::Result<std::size_t> Read(char* buffer, std::size_t size,
                                         base::SteadyTime deadline) = 0;
  virtual base::Error Write(std::string_view bytes) = 0;
  // `size` bytes of `fd` from its current offset.
  virtual base::Error WriteFile(int fd, std::int64_t size) = 0;
  // Runs `handle` while watching for the peer to go away, which calls
  // `gone` (once). Without a way to watch, just runs it.
  virtual void WhileWatched(const std::function<void()>& handle, const base::CancelFunc& gone) {
    (void)gone;
    handle();
  }
};

// Reads requests from `conn` and answers each through `handler` until the
// peer is done, a limit passes, a request cannot be parsed (answered 404
// first) or an answer cannot be written.
void ServeConn(const base::Context& ctx, Conn& conn, const Handler& handler,
               const HTTPLimits& limits);

// What ServeConn writes for `raw` as one connection's bytes.
std::string ServeBytes(const Handler& handler, std::string_view raw);

// `server` behind the activity guard: a request that finds the guard
// stopped is answered 503 "service stopping" without reaching it.
Handler Guarded(storage::Activity& activity, const Server& server);

class HTTPServer {
 public:
  HTTPServer(Handler handler, HTTPLimits limits, std::set<uid_t> peers)
      : handler_(std::move(handler)), limits_(limits), peers_(std::move(peers)) {}
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Accepts until Close, serving each connection of an allowed peer on its
  // own thread; others are closed unanswered. Returns once every connection
  // thread has ended: nothing after Close, else the accept failure.
  base::Error Serve(const Listener& listener);
  // Stops accepting and shuts every connection down; their requests' contexts
  // end. Safe from any thread, more than once.
  void Close();

 private:
  void connection(int fd);

  Handler handler_;
  HTTPLimits limits_;
  std::set<uid_t> peers_;
  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  bool closed_ = false;
  const Listener* listener_ = nullptr;
  std::set<int> conns_;
  std::int64_t running_ = 0;
  base::CancelFunc cancel_;
  base::Context ctx_;
};

}  // namespace torvex::publicshares::backchannel
