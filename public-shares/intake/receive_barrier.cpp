/*
 * Runs a function while holding a flock on one file in the intake root, shared or exclusive. The
 * file is created on first use and its type and mode are checked before the lock is tried. Waiting
 * is done by polling, so that the context can end it.
 */
#include "public-shares/intake/receive_barrier.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "base/lock_file.hpp"
#include "base/path.hpp"
#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// The lock file, made by this call when it is missing.
base::Result<base::Fd> OpenBarrier(const std::string& root) {
  const std::string path = base::JoinPath(root, kReceiveBarrierFile);
  // O_EXCL shows which call created the file; only that one sets owner, group and mode, and the
  // others open what is there.
  base::Result<base::Fd> created =
      base::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0660);
  if (created) {
    struct stat owner {};
    if (::stat(root.c_str(), &owner) != 0) return base::Fail(base::SystemError("stat " + root, errno));
    // Root hands the file to the root's owner; a receiver, a member of the
    // root's group, hands it to that group like everything it creates.
    const uid_t uid = ::geteuid() == 0 ? owner.st_uid : static_cast<uid_t>(-1);
    // A uid of -1 leaves the owner unchanged, so a process that is not root changes just the
    // group.
    if (::fchown(created->get(), uid, owner.st_gid) != 0) {
      return base::Fail(base::SystemError("chown " + path, errno));
    }
    if (::fchmod(created->get(), 0660) != 0) return base::Fail(base::SystemError("chmod " + path, errno));
    return created;
  }
  if (!created.error().is(base::ErrExist)) return created;
  return base::OpenExistingLockFile(path);
}

}  // namespace

base::Error WithReceiveBarrier(const base::Context& ctx, const std::string& root, bool exclusive,
                               const std::function<base::Error()>& function) {
  if (!base::IsAbsolute(root) || !function) return ErrIncomplete;
  base::Result<base::Fd> fd = OpenBarrier(root);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0660) {
    return ErrBudgetState;
  }
  for (;;) {
    if (base::Error done = ctx.err()) return done;
    if (::flock(fd->get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) break;
    // A lock held elsewhere and an interrupted call are both retried after the pause.
    if (errno != EWOULDBLOCK && errno != EINTR) return base::SystemError("flock " + root, errno);
    if (base::Error done = ctx.wait_for(kPoll)) return done;
  }
  // The context may have ended just as the lock was won; the function is then not run.
  base::Error result = ctx.err();
  if (!result) result = function();
  ::flock(fd->get(), LOCK_UN);
  return result;
}

}  // namespace torvex::publicshares::intake
