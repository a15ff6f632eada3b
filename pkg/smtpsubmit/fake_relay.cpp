/*
 * Plays the server side of one SMTP conversation from a script. The constructor listens on a
 * loopback port and starts a thread that accepts one client, works through the steps in order and
 * records what arrived. That thread shares the log, the message and the outcome with the accessors
 * under one mutex. Asking for any of these blocks until the conversation is over, while
 * wait_for_lines can follow it midway.
 */
#include "pkg/smtpsubmit/fake_relay.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace torvex::smtpsubmit::testing {

RelayStep Say(std::string reply) { return {RelayStep::Action::kReply, "", std::move(reply)}; }
RelayStep On(std::string expect, std::string reply) {
  return {RelayStep::Action::kReply, std::move(expect), std::move(reply)};
}
RelayStep Data(std::string reply) { return {RelayStep::Action::kData, "", std::move(reply)}; }
RelayStep TLS(std::string reply) { return {RelayStep::Action::kTLS, "", std::move(reply)}; }
RelayStep Close(std::string expect, std::string reply) {
  return {RelayStep::Action::kClose, std::move(expect), std::move(reply)};
}
RelayStep Silent(std::string expect) { return {RelayStep::Action::kSilent, std::move(expect), ""}; }

namespace {

// The connection, plain or TLS, read byte by byte.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    // SSL_set_fd leaves ownership of the socket here, so it is closed separately, after SSL_free.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool tls(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  bool send(const std::string& bytes) {
    // An empty reply counts as sent, so TLS("") goes straight to the handshake.
    if (bytes.empty()) return true;
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One line with its LF; false at the end of the stream.
  bool line(std::string& out) {
    out.clear();
    char c = 0;
    // Single-byte reads leave everything after the LF in the socket; a larger read could swallow
    // the start of a TLS handshake that SSL_accept needs.
    for (;;) {
      const long n = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
      if (n <= 0) return false;
      out.push_back(c);
      if (c == '\n') return true;
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::string Strip(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

FakeRelay::FakeRelay(std::vector<RelayStep> script, std::string cert, std::string key)
    : script_(std::move(script)), cert_(std::move(cert)), key_(std::move(key)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake relay: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeRelay::~FakeRelay() {
  // A client that never came: wake the accept.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once a client is connected, the join lasts until serve returns, which may need that client to
  // disconnect first.
  thread_.join();
  ::close(listen_fd_);
}

std::string FakeRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeRelay::serve() {
  // An empty reason means the script ran as written. Setting done_ releases the blocked accessors.
  auto finish = [this](std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.empty()) failure_ = std::move(why);
    done_ = true;
    changed_.notify_all();
  };
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return finish("no client");
  Peer peer(fd);
  std::string line;
  auto read_line = [&]() -> bool {
    if (!peer.line(line)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(Strip(line));
    changed_.notify_all();
    return true;
  };
  for (const RelayStep& step : script_) {
    using A = RelayStep::Action;
    if (!step.expect.empty()) {
      if (!read_line()) return finish("client left before " + step.expect);
      // Only the start has to match: "MAIL" accepts "MAIL FROM:<a@b>". The line is already logged,
      // so a mismatch shows up there too.
      if (!line.starts_with(step.expect)) return finish("unexpected line: " + Strip(line));
    }
    if (step.action == A::kData) {
      std::string data;
      // Starts from the last command line read, so another line must be read between two kData
      // steps. The text keeps its final "." line and any doubled dots, and stays out of the log.
      while (line != ".\r\n") {
        if (!peer.line(line)) return finish("client left during DATA");
        data += line;
      }
      std::lock_guard<std::mutex> lock(mu_);
      data_ = data;
    }
    // Skips the reply and all later steps but keeps the connection open, so the client is left
    // waiting.
    if (step.action == A::kSilent) break;
    if (!peer.send(step.reply)) return finish("send failed");
    if (step.action == A::kTLS && !peer.tls(cert_, key_)) return finish("TLS handshake failed");
    if (step.action == A::kClose) return finish("");
  }
  // Whatever else the client sends is logged until it leaves.
  while (read_line()) {
  }
  finish("");
}

std::vector<std::string> FakeRelay::log() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return done_; });
  return log_;
}

std::string FakeRelay::data() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return done_; });
  return data_;
}

std::string FakeRelay::failure() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return done_; });
  return failure_;
}

void FakeRelay::wait_for_lines(std::size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  // Also wakes at the end of the conversation, so fewer than `count` lines may be there.
  changed_.wait(lock, [&] { return log_.size() >= count || done_; });
}

}  // namespace torvex::smtpsubmit::testing
