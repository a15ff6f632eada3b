/*
 * Sets up a swap of repository generations and undoes the setup when staging fails. Control runs
 * from enterSwap, which returns the lock the caller has to keep, through block and makeWork to
 * describeSwap, which records the identities that finish later compares with the disk. The
 * pendingGeneration object carries what must be undone: the saved hook's path and the work
 * directory. Whether a journal exists decides if a failure may still be rolled back.
 */
#include "internal/svnrotate/generation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/svnrotate/hooks.hpp"
#include "internal/svnrotate/recover.hpp"

namespace torvex::svnrotate {

// The directory is created first because both the device comparison and the lock file need it.
// Recovery runs after the lock is taken, so two processes cannot work on the same interrupted
// swap. An error after locking closes the descriptor and so releases the lock.
base::Result<swapEntry> enterSwap(const std::string& repo, const std::string& archive,
                                  const std::string& reason) {
  if (base::Error err = durable::MkdirAll(archive, 0750)) {
    return base::Fail(base::Wrapf(err, "archive dir: {}"));
  }
  // The parent is compared instead of the repository, since a swap interrupted between its two
  // renames leaves nothing at the repository path and stat would fail there.
  const std::string parent = base::DirPath(repo);
  base::Result<bool> same = sameFilesystem(parent, archive);
  if (!same) return base::Fail(same.error());
  if (!*same) {
    return base::Fail(base::Errorf(
        "repo parent {} and archive {} are on different filesystems; the swap rename requires one",
        parent, archive));
  }
  base::Result<heldLock> lock = acquireLock(base::JoinPath(archive, kRotateLockName));
  if (!lock) return base::Fail(lock.error());
  base::Result<std::optional<Meta>> finished = recoverSwap(repo, archive, reason);
  if (!finished) return base::Fail(finished.error());
  return swapEntry{std::move(*lock), std::move(*finished)};
}

base::Result<pendingGeneration> pendingGeneration::block(const std::string& repo) {
  base::Result<std::string> saved = installBlockHook(repo);
  if (!saved) return base::Fail(base::Wrapf(saved.error(), "block hook: {}"));
  // The empty work field tells abandon that there is no directory to remove yet.
  return pendingGeneration{repo, *saved, ""};
}

base::Error pendingGeneration::makeWork(const std::string& archive, const std::string& prefix) {
  base::Result<std::string> dir = base::MakeTempDir(prefix, archive);
  if (!dir) return dir.error();
  work = *dir;
  return {};
}

// The list starts with `cause`, so the result carries it even when the whole cleanup succeeds. A
// failed removal of the work directory does not stop the hook from being restored.
base::Error pendingGeneration::abandon(const base::Error& cause) {
  std::vector<base::Error> errs{cause};
  if (!work.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (ec) errs.push_back(base::SystemError("remove " + work, ec.value()));
  }
  if (base::Error err = removeBlockHook(repo, saved_hook)) {
    errs.push_back(base::Wrapf(err, "restoring pre-commit hook: {}"));
  }
  return base::Error::Join(errs);
}

base::Error pendingGeneration::settle(const std::string& archive, const base::Error& cause) {
  base::Result<bool> journaled = pathExists(swapPath(repo, archive));
  // If the lookup fails the journal may exist, so nothing is undone and both errors are returned.
  if (!journaled) return base::Error::Join({cause, journaled.error()});
  if (*journaled) return cause;
  return abandon(cause);
}

base::Result<Meta> describeSwap(const std::string& repo, const std::string& staged,
                                const std::string& archive, const std::string& tag,
                                std::int64_t head, const std::string& reason) {
  base::Result<std::string> old_uuid = repoUUID(repo);
  if (!old_uuid) return base::Fail(old_uuid.error());
  base::Result<std::string> new_uuid = repoUUID(staged);
  if (!new_uuid) return base::Fail(new_uuid.error());
  // A tag "t7" gives "<archive>/t7.svn". pathExists uses lstat, so even a dangling link there
  // counts as taken.
  const std::string archived = base::JoinPath(archive, tag + ".svn");
  base::Result<bool> taken = pathExists(archived);
  if (!taken) return base::Fail(taken.error());
  if (*taken) return base::Fail(base::Errorf("archive target {} already exists", archived));
  Meta meta;
  meta.Tag = tag;
  meta.RotatedAt = base::FormatRFC3339(base::Clock::SystemNow().truncate_to_seconds());
  meta.OldUUID = *old_uuid;
  meta.NewUUID = *new_uuid;
  meta.OldHead = head;
  meta.Reason = reason;
  meta.ArchiveDir = archived;
  return meta;
}

// Only ENOENT means absent. Other failures, such as a denied directory, are errors, so settle does
// not mistake an unreadable path for a missing journal.
base::Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("lstat " + path, errno));
}

}  // namespace torvex::svnrotate
