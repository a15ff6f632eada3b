#include "base/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace torvex::base {

namespace {

Result<Fd> OpenChecked(const std::string& path, int create, mode_t mode) {
  // O_NONBLOCK keeps a FIFO or a device from holding the open; it changes
  // nothing for a regular file, whose content a lock never uses.
  Result<Fd> fd = OpenFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | create, mode);
  if (!fd) {
    struct stat st {};
    if (ErrnoOf(fd.error()) == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Error::Wrapping(fd.error(), path + ": lock file is a symbolic link"));
    }
    return fd;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(SystemError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: lock file is not a regular file", path));
  return fd;
}

}  // namespace

Result<Fd> OpenLockFile(const std::string& path, mode_t mode) {
  return OpenChecked(path, O_CREAT, mode);
}

Result<Fd> OpenExistingLockFile(const std::string& path) { return OpenChecked(path, 0, 0); }

}  // namespace torvex::base
