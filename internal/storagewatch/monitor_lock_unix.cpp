/*
 * Opens, inspects and locks through one descriptor, so the file whose type and mode were checked
 * is the very file that gets locked, even if the path is replaced in between.
 */
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/lock_file.hpp"
#include "internal/storagewatch/monitor_lock.hpp"

namespace torvex::storagewatch {

base::Result<base::Fd> Lock(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenLockFile(path);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Fail(base::Error::New("unsafe capacity monitor lock"));
  }
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    return base::Fail(base::SystemError("flock " + path, errno));
  }
  return fd;
}

}  // namespace torvex::storagewatch
