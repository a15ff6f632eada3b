/*
 * Runs an operation under an exclusive flock, either polling until the lock is free or trying just
 * once. Both ways open the lock file, take the lock without blocking, then hand the descriptor to
 * a HeldLock, whose destructor releases it after the operation returns or throws. WithFileLock is
 * the polling form with a background context.
 */
#include "pkg/repoworker/lock_unix.hpp"

#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "base/lock_file.hpp"

namespace torvex::repoworker {

const base::Error ErrFileLockBusy =
    base::Error::New("repository worker lock is busy; retry next scheduled pass");

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Unlocks and closes on every way out, also when the operation throws.
class HeldLock {
 public:
  explicit HeldLock(base::Fd& fd) : fd_(fd) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    (void)::flock(fd_.get(), LOCK_UN);
    (void)fd_.close();
  }

 private:
  // Only borrowed: the Fd must outlive this object, so callers declare it first.
  base::Fd& fd_;
};

bool Retryable(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EINTR; }

}  // namespace

base::Error WithFileLockContext(const base::Context& ctx, const std::string& path,
                                const std::function<base::Error()>& operation) {
  base::Result<base::Fd> fd = base::OpenLockFile(path);
  if (!fd) return fd.error();
  for (;;) {
    if (base::Error err = ctx.err()) return err;
    // A blocking flock would not notice ctx ending, so each retryable failure is followed by a
    // short wait that does.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (!Retryable(err)) return base::SystemError("flock " + path, err);
    if (base::Error done = ctx.wait_for(kPollInterval)) return done;
  }
  HeldLock held(*fd);
  // ctx may have ended since the check before flock; held already owns the release, so returning
  // here frees the lock.
  if (base::Error err = ctx.err()) return err;
  return operation();
}

base::Error WithFileLock(const std::string& path, const std::function<base::Error()>& operation) {
  return WithFileLockContext(base::Background(), path, operation);
}

base::Error TryWithFileLock(const std::string& path,
                            const std::function<base::Error()>& operation) {
  base::Result<base::Fd> fd = base::OpenLockFile(path);
  if (!fd) return fd.error();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN) return ErrFileLockBusy;
    return base::SystemError("flock " + path, err);
  }
  HeldLock held(*fd);
  return operation();
}

}  // namespace torvex::repoworker
