/*
 * Completes a generation swap that was left with its journal in place, and hands back that swap's
 * metadata. Recover checks the two paths, refuses a protected repository and looks for the journal
 * before it takes the rotate lock; recoverSwap then reads, validates and finishes the record under
 * that lock. Both report a missing journal as a success holding an empty optional, so a caller
 * tests the Result first and the optional second.
 */
#include "internal/svnrotate/recover.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"
#include "internal/svnrotate/guard.hpp"

namespace torvex::svnrotate {

const base::Error ErrRecoveryPaths = base::Error::New("invalid recovery paths");
const base::Error ErrForeignOperation =
    base::Error::New("prepared swap belongs to another operation");

namespace {

// Whether a journal is at `path`, not following a symbolic link.
base::Result<bool> journalPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absence. Another failure, such as EACCES, is returned, so an unreadable
  // path is not taken for "nothing to recover".
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("lstat " + path, errno));
}

}  // namespace

base::Result<std::optional<Meta>> Recover(const std::string& repo, const std::string& archive,
                                          const std::string& reason) {
  if (!base::IsAbsolute(repo) || !base::IsAbsolute(archive) ||
      base::CleanPath(repo) == base::CleanPath(archive)) {
    return base::Fail(ErrRecoveryPaths);
  }
  if (base::Error err = refuseArchiveGeneration({repo})) return base::Fail(err);
  base::Result<bool> present = journalPresent(swapPath(repo, archive));
  if (!present) return base::Fail(present.error());
  if (!*present) return std::optional<Meta>();
  // Held until this function returns, which covers the whole of recoverSwap.
  base::Result<heldLock> lock = acquireLock(base::JoinPath(archive, kRotateLockName));
  if (!lock) return base::Fail(lock.error());
  return recoverSwap(repo, archive, reason);
}

base::Result<std::optional<Meta>> recoverSwap(const std::string& repo, const std::string& archive,
                                              const std::string& reason) {
  const std::string path = swapPath(repo, archive);
  // Asked again under the lock: another process may have finished the swap since Recover looked.
  base::Result<bool> present = journalPresent(path);
  if (!present) return base::Fail(present.error());
  if (!*present) return std::optional<Meta>();
  base::Result<swapRecord> record = readSwapJournal(path);
  if (!record) return base::Fail(record.error());
  if (base::Error err = record->validate(repo, archive)) return base::Fail(err);
  // Compared before finish, so a foreign operation's swap is left unmoved.
  if (!reason.empty() && reason != record->meta.Reason) return base::Fail(ErrForeignOperation);
  if (base::Error err = record->finish(base::CleanPath(archive))) return base::Fail(err);
  return std::optional<Meta>(record->meta);
}

}  // namespace torvex::svnrotate
