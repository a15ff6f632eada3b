/*
 * Makes one process the owner of a storage root by locking a file inside it. The path is checked
 * first, then the directory, then the lock file before and after it is opened, and the lock is
 * taken last, so a refused root is left unlocked. The resulting Owner keeps both the root handle
 * and the lock descriptor, and the lock lasts as long as that descriptor stays open.
 */
#include "public-shares/storage/owner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/path.hpp"

namespace torvex::publicshares::storage {

namespace {

const base::Error ErrNotDedicated = base::Error::New("maintenance requires an absolute dedicated root");
const base::Error ErrNotPrivate = base::Error::New("maintenance root must be a private real directory");
const base::Error ErrUnsafeLock = base::Error::New("unsafe maintenance lock");
const base::Error ErrLockChanged = base::Error::New("maintenance lock changed");

bool Private(mode_t mode) { return (mode & 077) == 0; }

// Takes the lock on the open lock file without waiting.
base::Error lockOwner(const base::Fd& lock) {
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  // errno is saved at once, because building the error texts may change it.
  const int errnum = errno;
  return base::Error::Wrapping(base::SystemError("flock", errnum),
                               std::string("storage already owned or lock unavailable: ") +
                                   std::strerror(errnum));
}

}  // namespace

base::Result<Owner> Own(const std::string& root) {
  // Cleaning the path first catches other spellings of the file system root, such as "//" and
  // "/.".
  if (!base::IsAbsolute(root) || base::CleanPath(root) == "/") return base::Fail(ErrNotDedicated);
  struct stat st {};
  // lstat looks at the name itself, so a link to a private directory fails the directory test
  // below.
  if (::lstat(root.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + root, errno));
  if (!S_ISDIR(st.st_mode) || !Private(st.st_mode)) return base::Fail(ErrNotPrivate);

  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root);
  if (!dir) return base::Fail(dir.error());

  base::Result<struct stat> existing = dir->stat(kMaintenanceLock);
  if (existing) {
    if (!S_ISREG(existing->st_mode) || !Private(existing->st_mode)) return base::Fail(ErrUnsafeLock);
  } else if (base::ErrnoOf(existing.error()) == ELOOP) {
    return base::Fail(ErrUnsafeLock);  // a link in its place
  } else if (!existing.error().is(base::ErrNotExist)) {
    return base::Fail(existing.error());
  }

  base::Result<base::Fd> lock = dir->open(kMaintenanceLock, O_RDWR | O_CREAT, 0600);
  if (!lock) return base::Fail(lock.error());
  struct stat opened {};
  if (::fstat(lock->get(), &opened) != 0) {
    return base::Fail(base::SystemError(std::string("fstat ") + kMaintenanceLock, errno));
  }
  // If the name was replaced after the open, the lock would sit on a file that later owners don't
  // open, and two could own the root at once. Equal device and inode numbers show that name and
  // descriptor mean the same file.
  base::Result<struct stat> named = dir->stat(kMaintenanceLock);
  if (!named || !S_ISREG(named->st_mode) || named->st_dev != opened.st_dev ||
      named->st_ino != opened.st_ino) {
    return base::Fail(ErrLockChanged);
  }
  if (base::Error err = lockOwner(*lock)) return base::Fail(err);
  return Owner(std::move(*dir), std::move(*lock));
}

base::Error Owner::Close() {
  base::Error err = lock_.close();
  root_.reset();
  return err;
}

}  // namespace torvex::publicshares::storage
