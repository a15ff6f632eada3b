/*
 * Runs an operation under a shared or exclusive flock on a named file in the gate root. The file's
 * owner and mode are checked on the open descriptor before locking, and waiting ends when the
 * context does.
 */
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/lock_file.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"

namespace torvex::storagewatch {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

base::Error Gate::withNamedLock(const base::Context& ctx, const std::string& name, bool exclusive,
                                const std::function<base::Error()>& operation) const {
  if (Root.empty() || Root.front() != '/') {
    return base::Error::New("write gate root must be absolute");
  }
  if (base::Error err = ctx.err()) return err;

  const std::string path = Root + "/" + name;
  base::Result<base::Fd> fd = base::OpenLockFile(path);
  if (!fd) return fd.error();
  if (base::Error err = preservePolicyOwner(fd->get(), Root)) return err;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error::New("unsafe capacity writer lock");
  }

  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    // Non-blocking attempts with short pauses let a cancelled context end the wait, which a
    // blocking flock would not notice.
    if (base::Error err = ctx.err()) return err;
    if (::flock(fd->get(), how) == 0) break;
    int err = errno;
    if (err != EWOULDBLOCK && err != EAGAIN && err != EINTR) {
      return base::SystemError("flock " + path, err);
    }
    if (base::Error done = ctx.wait_for(kPollInterval)) return done;
  }

  // Declared after fd, so it unlocks before the descriptor closes, on every return below and also
  // if the operation throws.
  struct Unlock {
    int fd;
    ~Unlock() { (void)::flock(fd, LOCK_UN); }
  } unlock{fd->get()};
  if (base::Error err = ctx.err()) return err;
  return operation();
}

}  // namespace torvex::storagewatch
