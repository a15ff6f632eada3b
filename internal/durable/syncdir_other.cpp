/*
 * Flushes a directory by opening it read-only, which is enough for fsync.
 */
#include "internal/durable/syncdir_other.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"

namespace torvex::durable {

base::Error SyncDirectory(const std::string& dir) {
  base::Result<base::Fd> fd = base::OpenFile(dir, O_RDONLY);
  if (!fd) return fd.error();
  base::Error err;
  // The error is built before the close, which could change errno.
  if (::fsync(fd->get()) != 0) err = base::SystemError("fsync " + dir, errno);
  (void)fd->close();
  return err;
}

}  // namespace torvex::durable
