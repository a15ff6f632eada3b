/*
 * Serves HTTP/1.1 over a Unix socket, one detached thread per accepted connection. Serve accepts
 * and checks the peer's uid, connection wraps the descriptor, and ServeConn loops over it: parse a
 * request, run the handler, answer through a ConnWriter, repeat while the connection stays usable.
 * The same loop runs over plain bytes in ServeBytes. The open descriptors, the thread count and
 * the closed flag are shared under mu_; Close wakes everything, and Serve and the destructor then
 * wait for the count to reach zero.
 */
#include "public-shares/backchannel/http_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace torvex::publicshares::backchannel {

namespace http = boost::beast::http;

namespace {

// A request whose header grows past 65536 bytes fails in the parser and gets ServeConn's 404.
constexpr std::size_t kHeaderLimit = 64 * 1024;

const base::Error ErrTimeout = base::Error::New("i/o timeout");

std::string Head(int status, const Headers& headers, std::int64_t length, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  out += "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    // Header names compare without case, so a handler's own "content-length" also suppresses the
    // computed one and the answer never carries two.
    has_length |= boost::beast::iequals(name, "Content-Length");
    out += name + ": " + value + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, bool close) : conn_(conn), close_(close) {}
  void Send(int status, const Headers& headers, std::string_view body) override {
    std::string bytes = Head(status, headers, static_cast<std::int64_t>(body.size()), close_);
    bytes.append(body);
    // An error converts to true. ServeConn reads this after the handler and drops the connection,
    // since part of an answer may already be out.
    failed = static_cast<bool>(conn_.Write(bytes));
  }
  void SendFile(int status, const Headers& headers, int fd, std::int64_t size) override {
    // The file is skipped when the head could not be written.
    failed = conn_.Write(Head(status, headers, size, close_)) || conn_.WriteFile(fd, size);
  }
  bool failed = false;

 private:
  Conn& conn_;
  bool close_;
};

// A connection on a socket descriptor. SIGPIPE is blocked on connection
// threads; one raised by a write to a gone peer is taken back at once.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size,
                                 base::SteadyTime deadline) override {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than a millisecond left already counts as a timeout.
      if (left.count() <= 0) return base::Fail(ErrTimeout);
      pollfd p{fd_, POLLIN, 0};
      // The clamp keeps the wait within an int; a longer one simply polls again, because a poll
      // that runs out goes back to the deadline check above.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) continue;
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::SystemError("read", errno));
    }
  }
  base::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SystemError("write", errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // A second thread polls for the peer's hang-up (or half-close) until the
  // handler returns; an eventfd ends the poll.
  void WhileWatched(const std::function<void()>& handle, const base::CancelFunc& gone) override {
    base::Fd stop(::eventfd(0, EFD_CLOEXEC));
    // Without an eventfd the watcher could not be stopped, so the handler runs unwatched.
    if (!stop.valid()) return handle();
    std::thread watcher([&] {
      pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stop.get(), POLLIN, 0}};
      for (;;) {
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The stop is looked at before the hang-up: if both are ready, the handler has already
        // returned and there is nothing left to cancel.
        if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          gone();
          return;
        }
      }
    });
    handle();
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    // The watcher uses this frame's locals and gone by reference, so it must end before the
    // return. After the join, gone can no longer be called from here.
    watcher.join();
  }
  base::Error WriteFile(int fd, std::int64_t size) override {
    while (size > 0) {
      // With a null offset, sendfile reads from the descriptor's current position and advances it,
      // so a partial send resumes where it stopped.
      ssize_t n = ::sendfile(fd_, fd, nullptr,
                             static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because sigtimedwait sets errno itself when no signal is pending.
        const int err = errno;
        DropPipeSignal();
        return base::SystemError("sendfile", err);
      }
      // The head has already promised size bytes, so a shorter file must count as a failure; the
      // client could not find the start of a next answer.
      if (n == 0) return base::Error::New("sendfile: file ended early");
      size -= n;
    }
    return {};
  }

 private:
  // Relies on SIGPIPE being blocked in this thread, which HTTPServer::connection does. The zero
  // timeout makes each call a check without waiting.
  static void DropPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{};
    while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  int fd_;
};

// Never waits and ignores the deadline; a read of 0 bytes marks the end of the input, as on a
// socket. The viewed input must outlive it.
class MemoryConn final : public Conn {
 public:
  explicit MemoryConn(std::string_view in) : in_(in) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size, base::SteadyTime) override {
    const std::size_t n = std::min(size, in_.size());
    std::memcpy(buffer, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  base::Error Write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  base::Error WriteFile(int fd, std::int64_t size) override {
    base::Result<std::string> bytes = base::ReadAll(fd, static_cast<std::size_t>(size));
    if (!bytes) return bytes.error();
    out.append(*bytes);
    return {};
  }
  std::string out;

 private:
  std::string_view in_;
};

}  // namespace

void ServeConn(const base::Context& ctx, Conn& conn, const Handler& handler,
               const HTTPLimits& limits) {
  // Bytes read past the end of one request stay here for the next. If a read brings a 100-byte
  // request and 40 bytes more, the parser takes 100 and the next round starts with 40, skipping
  // the idle wait.
  std::string buffered;
  char chunk[16 * 1024];
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // One byte over the limit is let through, so a handler can still see that a body is too large;
    // anything longer is a parse error.
    parser.body_limit(kJSONLimit + 1);
    parser.eager(true);
    auto now = std::chrono::steady_clock::now();
    // Waiting for a request's first byte is the idle wait.
    if (buffered.empty()) {
      base::Result<std::size_t> n = conn.Read(chunk, sizeof chunk, now + limits.idle);
      if (!n || *n == 0) return;
      buffered.assign(chunk, *n);
      // Taken again so that time spent idle does not count against the request's own deadlines.
      now = std::chrono::steady_clock::now();
    }
    const base::SteadyTime header_deadline = now + limits.header;
    const base::SteadyTime request_deadline = now + limits.request;
    boost::beast::error_code ec;
    bool eof = false;
    while (!parser.is_done()) {
      std::size_t used = 0;
      if (!buffered.empty()) {
        used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
        buffered.erase(0, used);
        if (ec && ec != http::error::need_more) break;
        // need_more merely asks for further input; left set, it would be taken for a bad request
        // after the loop.
        ec = {};
        if (parser.is_done()) break;
        // The parser moved forward and bytes remain, so it gets them before another read. If it
        // used none, it needs more than is buffered.
        if (used > 0 && !buffered.empty()) continue;
      }
      if (eof) {
        parser.put_eof(ec);
        // Input that ends inside a request is an error even where the parser reports none.
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
        break;
      }
      // Both deadlines run from the same start. With 5 s for the header and 30 s for the request,
      // a header done after 4 s leaves 26 s for the body.
      const base::SteadyTime deadline =
          parser.is_header_done() ? request_deadline : header_deadline;
      base::Result<std::size_t> n = conn.Read(chunk, sizeof chunk, deadline);
      if (!n) return;  // too slow, or gone: dropped without an answer
      if (*n == 0) {
        eof = true;
        continue;
      }
      buffered.append(chunk, *n);
    }
    if (ec) {
      // Not a request this server can read: one refusal, then the end.
      ConnWriter w(conn, true);
      WriteError(w, 404, "not found", {{"Cache-Control", "no-store"}});
      return;
    }
    const http::request<http::string_body>& msg = parser.get();
    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    if (auto it = msg.find(http::field::content_type); it != msg.end()) {
      request.content_type = std::string(it->value());
    }
    request.body = msg.body();
    const bool keep = msg.keep_alive();
    ConnWriter w(conn, !keep);
    // The request's context also ends when its client goes away.
    const auto [request_ctx, cancel] = base::WithCancel(ctx);
    const base::Context& watched = request_ctx;
    conn.WhileWatched([&] { handler(watched, request, w); }, cancel);
    // Read before cancel, which would itself mark the context done. A server that is closing also
    // shows up here, through the parent context.
    const bool gone = request_ctx.done();
    cancel();
    if (w.failed || !keep || gone) return;
  }
}

// Returns all answers joined in order; the loop ends once the input is used up or a request closes
// the connection.
std::string ServeBytes(const Handler& handler, std::string_view raw) {
  MemoryConn conn(raw);
  ServeConn(base::Background(), conn, handler, HTTPLimits{});
  return std::move(conn.out);
}

// Holds both arguments by reference, so they must outlive the handler. A refused Enter is not
// paired with a Leave.
Handler Guarded(storage::Activity& activity, const Server& server) {
  return [&activity, &server](const base::Context& ctx, const Request& r, ResponseWriter& w) {
    if (!activity.Enter()) return WriteError(w, 503, "service stopping");
    server.ServeHTTP(ctx, r, w);
    activity.Leave();
  };
}

HTTPServer::~HTTPServer() {
  Close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

base::Error HTTPServer::Serve(const Listener& listener) {
  {
    std::lock_guard lock(mu_);
    // closed_ is never reset, so a closed server does not serve again.
    if (closed_) return {};
    listener_ = &listener;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  base::Error failure;
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      // Close shuts the listener down to wake accept, so an error after that is the normal end and
      // is not reported.
      if (!closed_) failure = base::SystemError("accept", err);
      break;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // A peer whose uid is not listed, or cannot be read, is dropped without an answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || !peers_.contains(peer.uid)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert: either Close finds this descriptor in conns_, or
    // the closed flag is seen here.
    if (closed_) {
      ::close(fd);
      break;
    }
    conns_.insert(fd);
    // Counted before the thread exists, so a waiter cannot see zero while a connection is about to
    // start.
    ++running_;
    std::thread([this, fd] { connection(fd); }).detach();
  }
  Close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
  listener_ = nullptr;
  return failure;
}

void HTTPServer::connection(int fd) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  base::Context ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  auto [conn_ctx, cancel] = base::WithCancel(ctx);
  FdConn conn(fd);
  ServeConn(conn_ctx, conn, handler_, limits_);
  cancel();
  std::lock_guard lock(mu_);
  // Erased and closed under one lock, so Close cannot shut down a number the system has already
  // given to another descriptor.
  conns_.erase(fd);
  ::close(fd);
  if (--running_ == 0) idle_.notify_all();
}

void HTTPServer::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (listener_ != nullptr) listener_->Shutdown();
  }
  // Shutdown wakes threads blocked on these sockets but leaves the descriptors open; each
  // connection thread closes its own.
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  // Empty if Serve never got as far as making its context.
  if (cancel_) cancel_();
}

}  // namespace torvex::publicshares::backchannel
