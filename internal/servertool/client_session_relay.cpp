// The relay of a released session: four threads beside the main loop (child
// output, child error output, client input, child waiter) and the two polls.
//
// The client input thread owns the child's input pipe and is the only one
// that touches standard input: it polls standard input beside an eventfd and
// closes the pipe itself once told to stop. Closing either descriptor under
// a thread that may still read or write it would let the number be reused
// by the next open (the lease removal opens its directory), so that client
// bytes could land in another file, and would leave a thread blocked in a
// read that the process then cannot join.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "internal/servertool/client_session.hpp"

namespace torvex::servertool {

namespace {

constexpr std::size_t kRelayBuffer = 64 * 1024;

// Signals the input thread to stop; it closes the child input pipe itself.
void closeInput(int stop_fd) {
  const std::uint64_t one = 1;
  while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Waits until `fd` is ready for `events` or the stop eventfd fires; false
// when told to stop or when `fd` is gone.
bool waitReady(int fd, short events, int stop_fd) {
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {stop_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if ((fds[0].revents & POLLNVAL) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Writes all of `bytes` into the non-blocking child input; false when the
// child no longer reads or the relay is told to stop.
bool writeChildInput(int fd, std::string_view bytes, int stop_fd) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitReady(fd, POLLOUT, stop_fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void relayInput(int in, base::Fd child_in, int stop_fd) {
  const int flags = ::fcntl(child_in.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(child_in.get(), F_SETFL, flags | O_NONBLOCK);
  std::string buffer(kRelayBuffer, '\0');
  while (in >= 0 && waitReady(in, POLLIN, stop_fd)) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (!writeChildInput(child_in.get(), std::string_view(buffer.data(), n), stop_fd)) break;
  }
  (void)child_in.close();
}

// Copies the child's output until it ends; after a failed write the rest is
// not read, so the child learns that its reader is gone.
void relayOutput(base::Fd from, const std::function<base::Error(std::string_view)>& to) {
  std::string buffer(kRelayBuffer, '\0');
  for (;;) {
    const ssize_t n = ::read(from.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (to && to(std::string_view(buffer.data(), n))) break;
  }
  (void)from.close();
}

}  // namespace

std::pair<int, base::Error> relaySession(base::Process& child, const activation::Manager& manager,
                                         activation::SessionLease& lease, int in, int out,
                                         int err, base::Fd child_in, base::Fd child_out,
                                         base::Fd child_err) {
  base::Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) {
    const base::Error cause = base::Error::New(std::string("eventfd: ") + std::strerror(errno));
    (void)terminateSessionChild(child);
    return {0, base::Wrapf(cause, "relay session input: {}")};
  }
  syncWriter errors;
  errors.fd = err;
  sessionWaitQueue waited;
  const pid_t pid = child.pid();

  std::function<base::Error(std::string_view)> to_out;
  if (out >= 0) to_out = [out](std::string_view bytes) { return base::WriteAll(out, bytes); };
  std::jthread output(relayOutput, std::move(child_out), std::move(to_out));
  std::jthread error_output(relayOutput, std::move(child_err),
                            std::function<base::Error(std::string_view)>(
                                [&errors](std::string_view bytes) { return errors.write(bytes); }));
  std::jthread input(relayInput, in, std::move(child_in), stop.get());
  std::jthread waiter([&child, &waited] { waited.post(child.wait()); });

  // Ends the relay: the input stopped, the output drained, the waiter and
  // the input thread joined.
  auto finish = [&] {
    closeInput(stop.get());
    output.join();
    error_output.join();
    input.join();
    waiter.join();
  };
  auto stopped = [&](std::string_view reason) {
    if (!reason.empty()) reportSessionEnded(errors, reason);
    // Signal before the input closes: a child that saw its input end first
    // could exit normally, and a stopped session would report success.
    sessionWaitResult result = terminateSessionChild(pid, waited);
    finish();
    return sessionChildExitCode(result);
  };

  using Clock = std::chrono::steady_clock;
  Clock::time_point next_revoke = Clock::now() + kRevokePollInterval;
  Clock::time_point next_activation = Clock::now() + kActivationPollInterval;
  for (;;) {
    const Clock::time_point next = std::min(next_revoke, next_activation);
    const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
    if (std::optional<sessionWaitResult> result =
            waited.take(std::chrono::duration_cast<base::Duration>(wait))) {
      finish();
      return sessionChildExitCode(*result);
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_revoke) {
      next_revoke = now + kRevokePollInterval;
      base::Result<bool> revoked = lease.Revoked();
      if (!revoked) {
        auto [status, failed] = stopped("");
        (void)status;
        (void)failed;
        return {0, base::Wrapf(revoked.error(), "poll session revoke lease: {}")};
      }
      if (*revoked) return stopped("revoked");
    }
    if (now >= next_activation) {
      next_activation = now + kActivationPollInterval;
      if (!manager.SessionAllowed(lease.Metadata.operation_id, lease.Metadata.client_id)) {
        return stopped("not-allowed");
      }
    }
  }
}

}  // namespace torvex::servertool
