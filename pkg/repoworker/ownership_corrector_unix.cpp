/*
 * Hands the entries of a working copy, and the lock file beside it, to whoever owns the activation
 * root. The effective user and both paths are checked first, then both directories are opened,
 * then the lock is taken through the root's descriptor, and only then is the tree walked. Owner
 * and device number are read once from the open descriptors, and the walk compares entries against
 * them. The counts travel with success and failure alike, so a caller can see how far a failed run
 * got.
 */
#include "pkg/repoworker/ownership_corrector_unix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/files.hpp"
#include "base/path.hpp"

namespace torvex::repoworker {

std::function<uid_t()> ownershipEffectiveUID = [] { return ::geteuid(); };
std::function<void(const std::string& path)> ownershipWalkHook;

namespace {

// Shared by the lstat and fstat callers, so both word the refusal of a non-directory the same way.
base::Result<OwnershipIdentity> identityOf(const struct stat& st, bool directory_required) {
  if (directory_required && !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::New("path is not a directory"));
  }
  return OwnershipIdentity{st.st_uid, st.st_gid, st.st_dev};
}

// The directory opened with no symbolic link on its way, and its identity
// as that descriptor shows it.
base::Result<std::pair<base::Fd, OwnershipIdentity>> openOwnedDirectory(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenDirNoSymlinks(path);
  if (!fd) {
    // ENOTDIR from the open is turned into identityOf's text, so a file in the directory's place
    // reads the same whichever check notices it. Other errors, such as ELOOP for a link, keep
    // their own text.
    if (base::ErrnoOf(fd.error()) == ENOTDIR) {
      return base::Fail(base::Error::New("path is not a directory"));
    }
    return base::Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  base::Result<OwnershipIdentity> id = identityOf(st, true);
  if (!id) return base::Fail(id.error());
  return std::pair{*std::move(fd), *id};
}

// Go's letters for a file type in front of nine permission dashes.
std::string typeLetters(mode_t mode) {
  // The caller comes here only with types it refuses, so directories, regular files and links have
  // no letter. A FIFO gives "p", which the caller's nine dashes turn into "p---------".
  switch (mode & S_IFMT) {
    case S_IFIFO: return "p";
    case S_IFSOCK: return "S";
    case S_IFBLK: return "D";
    case S_IFCHR: return "Dc";
    default: return "?";
  }
}

base::Error chownEntry(int fd, uid_t uid, gid_t gid) {
  for (;;) {
    // With an empty name and AT_EMPTY_PATH the call acts on the descriptor itself, so no path is
    // looked up a second time between check and change.
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno != EINTR) return base::SystemError("fchownat", errno);
  }
}

// Opens or creates the lock file in the activation root's handle: never
// through a link, and only a regular file with this one name, since it is
// handed to the owner afterwards.
base::Result<base::Fd> openLockFile(int root_fd, const std::string& path) {
  int raw = -1;
  do {
    // O_NOFOLLOW makes a link under the lock's name fail with ELOOP instead of creating or opening
    // its target, and O_NONBLOCK keeps the open from waiting on a special file.
    raw = ::openat(root_fd, kServiceWCLockName,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::SystemError("open " + path, errno));
  base::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Fail(
        base::Errorf("service working-copy lock {} is not a regular file with one link", path));
  }
  return fd;
}

base::Error lockExclusive(int fd, const std::string& path) {
  for (;;) {
    // Waits until another holder lets go; a signal during the wait starts it again.
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return base::SystemError("flock " + path, errno);
  }
}

}  // namespace

base::Result<OwnershipIdentity> ownershipIdentity(const std::string& path,
                                                  bool directory_required) {
  struct stat st {};
  // lstat does not follow a final link, so a link to a directory fails when a directory is
  // required.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  return identityOf(st, directory_required);
}

std::pair<OwnershipCorrection, base::Error> CorrectServiceWorkingCopyOwnership(
    const std::string& activation_root, const std::string& working_copy) {
  OwnershipCorrection done;
  // Also used for the successful return, with an empty error. `done` is captured by reference, so
  // the pair holds the counts as they stand at the call.
  auto fail = [&done](base::Error err) { return std::pair{done, std::move(err)}; };
  if (ownershipEffectiveUID() != 0) {
    return fail(
        base::Error::New("service working-copy ownership correction requires effective uid 0"));
  }
  if (!activation_root.starts_with("/") || !working_copy.starts_with("/")) {
    return fail(base::Error::New("service working-copy ownership paths must be absolute"));
  }
  auto root = openOwnedDirectory(activation_root);
  if (!root) return fail(base::Wrapf(root.error(), "service-state owner: {}"));
  const OwnershipIdentity owner = root->second;
  // Checked before the lock file is opened, so a root-owned activation root leaves nothing new
  // behind.
  if (owner.uid == 0) return fail(base::Error::New("service-state owner must not be root"));
  const std::string wc_path = base::CleanPath(working_copy);
  auto wc = openOwnedDirectory(wc_path);
  if (!wc) return fail(base::Wrapf(wc.error(), "service working copy: {}"));
  const dev_t device = wc->second.dev;

  const std::string lock_path = base::CleanPath(activation_root) + "/" + kServiceWCLockName;
  base::Result<base::Fd> lock = openLockFile(root->first.get(), lock_path);
  if (!lock) return fail(lock.error());
  if (base::Error err = lockExclusive(lock->get(), lock_path)) return fail(err);
  // Closing the descriptor at the end releases the lock.
  if (base::Error err = chownEntry(lock->get(), owner.uid, owner.gid)) {
    return fail(base::Wrapf(err, "correct service working-copy lock owner: {}"));
  }

  base::TreeWalkOptions options;
  if (ownershipWalkHook) options.before_descend = ownershipWalkHook;
  auto judge = [device](const std::string& path, const struct stat& st) -> base::Error {
    // The device is the working copy's own, not the activation root's: the copy may itself be a
    // mount point, but nothing may be mounted inside it.
    if (st.st_dev != device) {
      return base::Errorf("service working-copy path {} crosses a filesystem boundary", path);
    }
    const mode_t type = st.st_mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK) {
      return base::Errorf("service working-copy path {} has unsupported type {}---------", path,
                          typeLetters(st.st_mode));
    }
    return {};
  };
  auto owned = [&owner](const struct stat& st) {
    return st.st_uid == owner.uid && st.st_gid == owner.gid;
  };
  base::Error err = base::WalkTree(
      wc->first.get(), wc_path,
      [&](const base::TreeEntry& e) -> base::Error {
        if (base::Error judged = judge(e.path, e.st)) return judged;
        // Counted after the first judgement, so a refused type is not included while an entry that
        // already has the right owner is.
        ++done.inspected;
        if (owned(e.st)) return {};
        base::Result<base::OpenedEntry> opened = e.open();
        if (!opened) return opened.error();
        // Judged again on its own descriptor: the file changed below is
        // the file judged, whatever the name meanwhile points at.
        const struct stat& st = opened->st;
        if (base::Error judged = judge(e.path, st)) return judged;
        if (owned(st)) return {};
        // Directories are exempt because their link count commonly exceeds one through their
        // subdirectories.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
          // Its other names may lie outside the working copy.
          return base::Errorf("service working-copy path {} has more than one link", e.path);
        }
        if (base::Error chown_err = chownEntry(opened->fd.get(), owner.uid, owner.gid)) {
          return base::Wrapf(chown_err, "correct service working-copy owner {}: {}", e.path);
        }
        ++done.corrected;
        return {};
      },
      options);
  return fail(std::move(err));
}

}  // namespace torvex::repoworker
