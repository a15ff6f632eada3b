/*
 * Checks that a swap may start and reads which generation lies at a path. acquireLock keeps out
 * other processes, sameFilesystem compares devices, and refuseArchiveGeneration looks for the
 * protection marker. uuidIfPresent builds on repoUUID and adds an empty result for a missing path,
 * which finish uses to tell its states apart.
 */
#include "internal/svnrotate/guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lock_file.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::svnrotate {

const base::Error ErrArchiveGuardPath =
    base::Error::New("archive guard requires absolute generation path");
const base::Error ErrArchiveProtected =
    base::Error::New("archive generation replacement is not permitted");

base::Result<heldLock> acquireLock(const std::string& path) {
  base::Result<base::Fd> file = base::OpenLockFile(path);
  if (!file) return base::Fail(file.error());
  for (;;) {
    // LOCK_NB makes a busy lock fail at once instead of waiting; only an interrupted call is
    // retried. On success the descriptor moves to the caller, who holds the lock as long as it
    // stays open.
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*file);
    if (errno == EINTR) continue;
    // errno is copied first, since the calls that build the error may change it.
    const int e = errno;
    base::Error cause = base::Error::Typed(base::SysErrno{e}, std::strerror(e));
    return base::Fail(base::Wrapf(cause, "another rotation appears to be running (flock {}): {}",
                                  path));
  }
}

base::Result<bool> sameFilesystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return base::Fail(base::SystemError("stat " + a, errno));
  if (::stat(b.c_str(), &sb) != 0) return base::Fail(base::SystemError("stat " + b, errno));
  return sa.st_dev == sb.st_dev;
}

base::Error refuseArchiveGeneration(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!base::IsAbsolute(path)) return ErrArchiveGuardPath;
    const std::string marker = base::JoinPath(base::JoinPath(path, "hooks"), kArchiveProtectionMarker);
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return ErrArchiveProtected;
    // A missing path, hooks directory or marker all count as unprotected. finish depends on this,
    // because it passes the archive path before anything has been moved there.
    if (errno != ENOENT && errno != ENOTDIR) return base::SystemError("lstat " + marker, errno);
  }
  return {};
}

base::Result<std::string> repoUUID(const std::string& path) {
  const std::string file = base::JoinPath(path, "db/uuid");
  base::Result<base::Fd> fd = base::OpenFile(file, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> text = base::ReadAll(fd->get(), 4096);
  if (!text) return base::Fail(text.error().wrap("read " + file));
  std::string_view first(*text);
  // Without a newline, find returns npos and substr keeps the whole text. "ab-12 \n7\n" gives
  // "ab-12".
  first = first.substr(0, first.find('\n'));
  std::string uuid(base::TrimSpace(first));
  if (uuid.empty()) return base::Fail(base::Errorf("empty uuid in {}", path));
  return uuid;
}

base::Result<std::string> uuidIfPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Empty text can only mean that nothing is there, because repoUUID turns an empty UUID into an
    // error.
    if (errno == ENOENT) return std::string();
    return base::Fail(base::SystemError("lstat " + path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("generation is not a plain directory: {}", path));
  }
  return repoUUID(path);
}

}  // namespace torvex::svnrotate
