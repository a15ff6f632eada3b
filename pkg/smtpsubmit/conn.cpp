#include "pkg/smtpsubmit/conn.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "pkg/smtpsubmit/address.hpp"

namespace torvex::smtpsubmit {

// What the context's callback and the connection share: the callback only
// signals the event descriptor, and only while the connection is open.
struct WatchState {
  std::mutex mu;
  bool closed = false;  // guarded by mu
  int event_fd = -1;
  int socket_fd = -1;  // guarded by mu
};

class ContextWatch {
 public:
  explicit ContextWatch(const base::Context& ctx) : ctx_(ctx), state_(new WatchState) {}
  ~ContextWatch() { close(); }

  base::Error start() {
    state_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->event_fd < 0) return base::SystemError("eventfd", errno);
    std::shared_ptr<WatchState> state = state_;
    callback_ = ctx_.after_end([state] {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->closed) return;
      const std::uint64_t one = 1;
      (void)!::write(state->event_fd, &one, sizeof one);
      // The descriptor stays open until close(): shutting it down here is
      // safe and ends the relay's side of the conversation at once.
      if (state->socket_fd >= 0) ::shutdown(state->socket_fd, SHUT_RDWR);
    });
    return {};
  }

  // The connected socket, shut down when the context ends.
  void attach(int fd) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->socket_fd = fd;
  }

  void close() {
    callback_.stop();
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->socket_fd = -1;
    if (state_->event_fd >= 0) ::close(state_->event_fd);
    state_->event_fd = -1;
  }

  [[nodiscard]] int event_fd() const { return state_->event_fd; }
  // The context's error, once it has ended.
  [[nodiscard]] base::Error err() const { return ctx_.err(); }
  [[nodiscard]] base::Error ended() const {
    base::Error err = ctx_.err();
    return err ? base::Wrapf(err, "connection closed: {}") : base::Error();
  }

 private:
  base::Context ctx_;
  std::shared_ptr<WatchState> state_;
  base::EndCallback callback_;
};

namespace {

int RemainingMillis(base::SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

const base::Error ErrTimeout = base::Error::New("i/o timeout");

// Waits on `fd` and the watch's event descriptor.
base::Error WaitFd(int fd, short events, base::SteadyTime deadline, const ContextWatch& watch) {
  for (;;) {
    if (base::Error err = watch.ended()) return err;
    pollfd fds[2] = {{fd, events, 0}, {watch.event_fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, RemainingMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("poll", errno);
    }
    if (fds[1].revents != 0) {
      if (base::Error err = watch.ended()) return err;
    }
    if (fds[0].revents != 0) return {};
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return ErrTimeout;
  }
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A lookup in progress, shared by the caller and the thread that runs it:
// it lives as long as either still needs it.
struct PendingLookup {
  base::Fd done;  // an eventfd, readable once the lookup has finished
  std::mutex mu;
  int rc = 0;                 // guarded by mu
  int sys_errno = 0;          // guarded by mu; for EAI_SYSTEM
  addrinfo* found = nullptr;  // guarded by mu; taken by the caller

  ~PendingLookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

// The addresses of `host`, waiting until `deadline` or the context's end.
// getaddrinfo takes neither a deadline nor a cancellation, and a name server
// that never answers would hold the caller for as long as the resolver's own
// retries last: it runs on a thread of its own, which the caller stops
// waiting for and leaves to end with the lookup.
base::Result<AddrList> Lookup(const std::string& host, const std::string& port,
                              base::SteadyTime deadline, const ContextWatch& watch) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* literal = nullptr;
  // An address literal needs no name service, nor a thread.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &literal) == 0) {
    return AddrList(literal, ::freeaddrinfo);
  }
  hints.ai_flags = AI_NUMERICSERV;

  auto pending = std::make_shared<PendingLookup>();
  pending->done = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pending->done.valid()) return base::Fail(base::SystemError("eventfd", errno));
  try {
    std::thread([pending, host, port, hints] {
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      const int sys_errno = errno;
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->rc = rc;
      pending->sys_errno = sys_errno;
      pending->found = found;
      const std::uint64_t one = 1;
      (void)!::write(pending->done.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("start lookup: {}", e.what()));
  }
  if (base::Error err = WaitFd(pending->done.get(), POLLIN, deadline, watch)) {
    if (base::Error ended = watch.err()) return base::Fail(ended);
    return base::Fail(err);
  }
  std::lock_guard<std::mutex> lock(pending->mu);
  if (pending->rc == EAI_SYSTEM) {
    return base::Fail(base::SystemError("getaddrinfo", pending->sys_errno));
  }
  if (pending->rc != 0) return base::Fail(base::Error::New(::gai_strerror(pending->rc)));
  AddrList list(pending->found, ::freeaddrinfo);
  pending->found = nullptr;
  return list;
}

}  // namespace

Conn::Conn(int fd, std::shared_ptr<ContextWatch> watch) : fd_(fd), watch_(std::move(watch)) {
  watch_->attach(fd_);
}

Conn::~Conn() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);
  watch_->close();
  ::close(fd_);
}

base::Error Conn::wait(short events, base::SteadyTime deadline) const {
  return WaitFd(fd_, events, deadline, *watch_);
}

base::Result<std::size_t> Conn::raw_read(char* buf, std::size_t size, base::SteadyTime deadline) {
  for (;;) {
    if (base::Error err = watch_->ended()) return base::Fail(err.wrap("read"));
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::Fail(base::Error::New("read: connection closed by the relay (EOF)"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::SystemError("read", errno));
    if (base::Error err = wait(POLLIN, deadline)) return base::Fail(err.wrap("read"));
  }
}

base::Error Conn::raw_write(std::string_view data, base::SteadyTime deadline) {
  while (!data.empty()) {
    if (base::Error err = watch_->ended()) return err.wrap("write");
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SystemError("write", errno);
    if (base::Error err = wait(POLLOUT, deadline)) return err.wrap("write");
  }
  return {};
}

base::Result<std::size_t> Conn::read_some(char* buf, std::size_t size, base::SteadyTime deadline) {
  return tls_ == nullptr ? raw_read(buf, size, deadline) : tls_read(buf, size, deadline);
}

base::Error Conn::write_all(std::string_view data, base::SteadyTime deadline) {
  return tls_ == nullptr ? raw_write(data, deadline) : tls_write(data, deadline);
}

base::Result<std::unique_ptr<Conn>> dialTCP(const base::Context& ctx, std::string_view address,
                                            base::Duration timeout) {
  const std::optional<HostPort> hp = splitHostPort(address);
  if (!hp) return base::Fail(base::Errorf("dial tcp {}: missing port in address", address));
  const std::string host(hp->host);
  const std::string port(hp->port);
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  auto watch = std::make_shared<ContextWatch>(ctx);
  if (base::Error err = watch->start()) return base::Fail(err);
  if (base::Error err = watch->ended()) return base::Fail(err.wrap("dial tcp " + host));

  base::Result<AddrList> found = Lookup(host, port, deadline, *watch);
  if (!found) {
    return base::Fail(base::Wrapf(found.error(), "dial tcp {}: lookup {}: {}", address, host));
  }
  base::Error last;
  for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ai->ai_protocol);
    if (fd < 0) {
      last = base::SystemError("socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (base::Error err = WaitFd(fd, POLLOUT, deadline, *watch)) {
        ::close(fd);
        return base::Fail(err.wrap(fmt::format("dial tcp {}", address)));
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      rc = so_error == 0 ? 0 : -1;
      errno = so_error;
    }
    if (rc == 0) return std::unique_ptr<Conn>(new Conn(fd, watch));
    last = base::SystemError(fmt::format("dial tcp {}", address), errno);
    ::close(fd);
  }
  if (!last) last = base::Errorf("dial tcp {}: no address", address);
  return base::Fail(last);
}

}  // namespace torvex::smtpsubmit
