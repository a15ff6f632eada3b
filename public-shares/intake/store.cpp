/*
 * Lists, claims, releases and deletes uploads whose state shows in the marker file their directory
 * holds, so a change of state is one rename under the budget lock. A claim adds a flock on the
 * renamed marker. A caller takes an id from ListReady, claims it, reads the payload and then calls
 * Remove or Release; ReleaseAbandoned returns uploads whose claim lock is no longer held.
 * ListReady and OpenPayload take no budget lock, so an upload they saw may be claimed or gone by
 * the next call.
 */
#include "public-shares/intake/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/confined_dir.hpp"
#include "base/lock_file.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "public-shares/intake/errors.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::intake {

namespace {

bool usable(const std::string& root) { return base::IsAbsolute(root); }

// The root's confined handle; nullopt when the root does not exist.
base::Result<std::optional<base::ConfinedDir>> openRoot(const std::string& root) {
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(base::CleanPath(root));
  if (!dir) {
    // A missing root becomes an empty optional, which lets ListReady return an empty list and
    // Remove succeed. Claim and Release open the root directly and fail instead.
    if (dir.error().is(base::ErrNotExist)) return std::optional<base::ConfinedDir>();
    return base::Fail(dir.error());
  }
  return std::optional<base::ConfinedDir>(std::move(*dir));
}

// A regular file below the handle, opened read-only without following a link.
base::Result<base::Fd> openRegular(const base::ConfinedDir& dir, const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a fifo without a writer. The type is then checked on
  // the descriptor, so the test applies to the very file that will be read.
  base::Result<base::Fd> fd = dir.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{}/{}: not a regular file", dir.root(), path));
  }
  return fd;
}

bool isRegular(const base::ConfinedDir& dir, const std::string& path) {
  base::Result<struct stat> st = dir.stat(path);
  return st && S_ISREG(st->st_mode);
}

// Removes everything below the open directory `fd`, then nothing else;
// entries are unlinked by name and directories entered without following
// links.
base::Error emptyDirectory(int fd, const std::string& label) {
  // The stream takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; the caller's `fd` is still needed for the unlinks below.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::SystemError("dup " + label, errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return base::SystemError("open " + label, errno);
  }
  // Names are collected first, so that the directory does not change while it is being read.
  std::vector<std::pair<std::string, bool>> names;
  for (;;) {
    // A null from readdir means either the end or an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        ::closedir(stream);
        return base::SystemError("readdir " + label, errno);
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(std::string(name), entry->d_type == DT_DIR);
  }
  ::closedir(stream);
  for (const auto& [name, is_dir] : names) {
    // A plain unlink is tried first. It removes a link itself, whatever the link points to, and an
    // entry already gone counts as removed.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a directory fails with EISDIR or EPERM depending on the system. The errno matters
    // because some file systems do not fill in d_type, which leaves is_dir false for a real
    // directory.
    if (errno != EISDIR && errno != EPERM && !is_dir) {
      return base::SystemError("remove " + label + "/" + name, errno);
    }
    // If the name has become a link since the unlink, O_NOFOLLOW makes this fail rather than
    // descend into the target.
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return base::SystemError("open " + label + "/" + name, errno);
    base::Fd owned(sub);
    if (base::Error err = emptyDirectory(sub, label + "/" + name)) return err;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::SystemError("remove " + label + "/" + name, errno);
    }
  }
  return {};
}

}  // namespace

// The function must not call withBudgetLock again: the second descriptor would wait for the first
// one forever. Code already under the lock uses removeUploadLocked instead of Remove.
base::Error Store::withBudgetLock(const std::function<base::Error()>& function) const {
  const std::string path = base::JoinPath(base::CleanPath(Root), kBudgetLock);
  // O_EXCL singles out the creator, which alone sets mode and group; others open the existing
  // file.
  base::Result<base::Fd> fd =
      base::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0660);
  if (fd) {
    // The mode given to open is cut by the umask: with 022, 0660 would become 0640 and the group
    // could not write.
    if (::fchmod(fd->get(), 0660) != 0) return base::SystemError("chmod " + path, errno);
    // The link web program's account shares the lock through the root's
    // group; a creator of another primary group hands the file to it.
    struct stat root {};
    if (::stat(base::CleanPath(Root).c_str(), &root) == 0) (void)::fchown(fd->get(), -1, root.st_gid);
  } else if (fd.error().is(base::ErrExist)) {
    fd = base::OpenExistingLockFile(path);
  }
  if (!fd) return fd.error();
  // A signal can interrupt the wait, which then starts again.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::SystemError("flock " + path, errno);
  }
  base::Error result = function();
  ::flock(fd->get(), LOCK_UN);
  return result;
}

base::Result<std::vector<Record>> Store::ListReady() const {
  if (!usable(Root)) return base::Fail(ErrIncomplete);
  base::Result<std::optional<base::ConfinedDir>> root = openRoot(Root);
  if (!root) return base::Fail(root.error());
  std::vector<Record> ready;
  if (!*root) return ready;
  base::Result<std::vector<std::string>> names = storage::ListNames(**root);
  if (!names) return base::Fail(names.error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!base::IsCanonicalUuid(name)) continue;
    if (!isRegular(**root, name + "/" + kReadyMarker)) continue;
    base::Result<base::Fd> fd = openRegular(**root, name + "/" + kRecordFile);
    if (!fd) continue;
    // Asks for one byte beyond the limit, so that 16384 bytes pass while 16385 show up as too many
    // without reading the rest of a huge file.
    base::Result<std::string> text = base::ReadAll(fd->get(), kRecordLimit + 1);
    if (!text || text->size() > kRecordLimit) continue;
    base::Result<Record> record = ParseRecord(*text);
    if (!record || record->UploadID != name || record->State != "ready") continue;
    ready.push_back(std::move(*record));
  }
  return ready;
}

base::Result<ClaimLease> Store::Claim(const std::string& upload_id) const {
  if (!usable(Root) || !base::IsCanonicalUuid(upload_id)) return base::Fail(ErrIncomplete);
  base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(base::CleanPath(Root));
  if (!root) return base::Fail(root.error());
  ClaimLease lease;
  base::Error err = withBudgetLock([&]() -> base::Error {
    const std::string ready = upload_id + "/" + kReadyMarker;
    const std::string processing = upload_id + "/" + kProcessingMarker;
    // The rename is also the test: once one caller has moved READY away, the next finds none and
    // fails here.
    if (base::Error renamed = root->rename(ready, processing)) return renamed;
    base::Result<base::Fd> marker = openRegular(*root, processing);
    // The marker is locked before the budget lock is let go. Otherwise ReleaseAbandoned could find
    // PROCESSING unlocked and return an upload that has just been claimed.
    if (marker && ::flock(marker->get(), LOCK_EX | LOCK_NB) == 0) {
      lease = ClaimLease(std::move(*marker));
      return {};
    }
    // The error is built before the rename back, which could overwrite errno.
    base::Error failed = marker ? base::SystemError("flock " + processing, errno) : marker.error();
    (void)root->rename(processing, ready);
    return failed;
  });
  if (err) return base::Fail(err);
  return lease;
}

// Whether the caller holds the claim is not checked. The flock stays with the file through the
// rename, so until the lease is closed a new Claim fails to lock the marker and puts READY back.
base::Error Store::Release(const std::string& upload_id) const {
  if (!usable(Root) || !base::IsCanonicalUuid(upload_id)) return ErrIncomplete;
  base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(base::CleanPath(Root));
  if (!root) return root.error();
  return withBudgetLock([&] {
    return root->rename(upload_id + "/" + kProcessingMarker, upload_id + "/" + kReadyMarker);
  });
}

base::Error Store::ReleaseAbandoned() const {
  if (!usable(Root)) return ErrIncomplete;
  base::Result<std::optional<base::ConfinedDir>> root = openRoot(Root);
  if (!root) return root.error();
  if (!*root) return {};
  const base::ConfinedDir& dir = **root;
  return withBudgetLock([&]() -> base::Error {
    base::Result<std::vector<std::string>> names = storage::ListNames(dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (!base::IsCanonicalUuid(name)) continue;
      const std::string processing = name + "/" + kProcessingMarker;
      base::Result<base::Fd> marker = openRegular(dir, processing);
      // Getting the lock shows that no claim is held; it stays taken during the rename.
      if (!marker || ::flock(marker->get(), LOCK_EX | LOCK_NB) != 0) continue;
      // With both markers present, neither is touched.
      if (isRegular(dir, name + "/" + kReadyMarker)) continue;
      (void)dir.rename(processing, name + "/" + kReadyMarker);
    }
    return {};
  });
}

std::string Store::PayloadPath(const std::string& upload_id) const {
  return base::JoinPath(base::JoinPath(base::CleanPath(Root), upload_id), kPayloadFile);
}

base::Result<base::Fd> Store::OpenPayload(const std::string& upload_id) const {
  if (!usable(Root) || !base::IsCanonicalUuid(upload_id)) return base::Fail(ErrIncomplete);
  base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(base::CleanPath(Root));
  if (!root) return base::Fail(root.error());
  return openRegular(*root, upload_id + "/" + kPayloadFile);
}

base::Error Store::Remove(const std::string& upload_id) const {
  if (!base::IsCanonicalUuid(upload_id) || !usable(Root)) return ErrIncomplete;
  base::Result<std::optional<base::ConfinedDir>> root = openRoot(Root);
  if (!root) return root.error();
  if (!*root) return {};
  const base::ConfinedDir& dir = **root;
  return withBudgetLock([&] { return removeUploadLocked(dir, upload_id); });
}

base::Error removeUploadLocked(const base::ConfinedDir& dir, const std::string& upload_id) {
  base::Result<base::Fd> upload = dir.open(upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!upload) {
    if (upload.error().is(base::ErrNotExist)) return {};
    // A link in place of the directory is removed itself, never followed.
    if (base::ErrnoOf(upload.error()) == ELOOP || base::ErrnoOf(upload.error()) == ENOTDIR) {
      return dir.unlink(upload_id);
    }
    return upload.error();
  }
  const std::string label = base::JoinPath(dir.root(), upload_id);
  // A failure here leaves the directory with what remains, and a later call carries on from there.
  if (base::Error err = emptyDirectory(upload->get(), label)) return err;
  if (::unlinkat(dir.fd(), upload_id.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + label, errno);
  }
  return {};
}

}  // namespace torvex::publicshares::intake
