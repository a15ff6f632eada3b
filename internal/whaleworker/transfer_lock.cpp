/*
 * Runs a callback under an exclusive flock, opening the path afresh on each pass until the locked
 * descriptor and the path name the same inode. Only then does the callback run, and it runs once.
 */
#include "internal/whaleworker/transfer_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/lock_file.hpp"

namespace torvex::whaleworker {

base::Error WithRemovableLock(const base::Context& ctx, const std::string& path,
                              const std::function<base::Error(bool& remove)>& operation) {
  for (;;) {
    if (base::Error err = ctx.err()) return err;
    base::Result<base::Fd> fd = base::OpenLockFile(path);
    if (!fd) return fd.error();
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return base::SystemError("flock " + path, errno);
      if (base::Error err = ctx.wait_for(std::chrono::milliseconds(20))) return err;
      continue;
    }
    struct stat held{}, named{};
    if (::fstat(fd->get(), &held) != 0) return base::SystemError("fstat " + path, errno);
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;  // removed while we waited: lock the file that is there now
    }
    bool remove = false;
    base::Error err = operation(remove);
    // Unlinking while still locked makes waiters on the old inode fail the comparison above. It
    // happens even when the operation failed; a file already gone is fine, and another failure is
    // joined to the operation's error.
    if (remove && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = base::Error::Join({err, base::SystemError("remove " + path, errno)});
    }
    ::flock(fd->get(), LOCK_UN);
    return err;
  }
}

}  // namespace torvex::whaleworker
