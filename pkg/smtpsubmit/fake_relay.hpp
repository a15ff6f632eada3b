// A scripted SMTP relay for tests: one connection on loopback, answered
// from a table of steps, with a log of every line the client sent.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvex::smtpsubmit::testing {

struct RelayStep {
  enum class Action {
    kReply,    // read one client line if `expect` is set, then send `reply`
    kData,     // read the message up to its "." line into data(), then send `reply`
    kTLS,      // send `reply` (may be empty), then the server side of a TLS handshake
    kClose,    // send `reply`, then close the connection
    kSilent,   // read one line if `expect` is set, then answer nothing until the client leaves
  };
  Action action = Action::kReply;
  std::string expect;  // prefix the client line must have; empty: read nothing
  std::string reply;   // bytes sent as they are
};

// Shorthands.
RelayStep Say(std::string reply);                       // send without reading
RelayStep On(std::string expect, std::string reply);    // read a line, answer
RelayStep Data(std::string reply);
RelayStep TLS(std::string reply = "");
RelayStep Close(std::string expect = "", std::string reply = "");
RelayStep Silent(std::string expect = "");

class FakeRelay {
 public:
  // Listens on 127.0.0.1 and serves one connection with `script`; the TLS
  // steps use the certificate and key files given.
  FakeRelay(std::vector<RelayStep> script, std::string cert = "", std::string key = "");
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  [[nodiscard]] std::string address() const;

  // Waits until the client has closed the connection (or the script failed)
  // and returns every line the client sent, CR LF stripped, in order.
  std::vector<std::string> log();
  // The message of the kData step as received (dot-stuffing kept), up to
  // and including the "." line.
  std::string data();
  // Empty, or why the script could not go on (a line that did not match).
  std::string failure();
  // Blocks until the client has sent `count` lines.
  void wait_for_lines(std::size_t count);

 private:
  void serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<RelayStep> script_;
  std::string cert_;
  std::string key_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> log_;  // guarded by mu_
  std::string data_;              // guarded by mu_
  std::string failure_;           // guarded by mu_
  bool done_ = false;             // guarded by mu_
  std::thread thread_;
};

}  // namespace torvex::smtpsubmit::testing
