/*
 * Deletes upload directories left in the receiving stage by a receiver that no longer holds its
 * lease. The sweep lists the root and hands the directories with UUID names one by one to a check,
 * which looks for a marker and then tries the lease's flock without waiting. A free or missing
 * lease leads to removal. The caller holds the budget lock throughout, since a directory without a
 * lease counts as dead. The removal examines the whole content before it deletes a single file.
 */
#include "public-shares/intake/receiving_sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.hpp"
#include "base/uuid.hpp"
#include "public-shares/intake/errors.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::intake {

namespace {

// Present, present as a link (which counts), absent, or the look-up's error.
base::Result<bool> present(const base::ConfinedDir& root, const std::string& path) {
  base::Result<struct stat> st = root.stat(path);
  if (st) return true;
  if (base::ErrnoOf(st.error()) == ELOOP) return true;
  if (st.error().is(base::ErrNotExist)) return false;
  // Other errors go to the caller instead of counting as absent, because an absent marker leads on
  // to deletion.
  return base::Fail(st.error());
}

// READY and PROCESSING are not in the list: reapReceiving has already returned when either is
// present.
bool receiverFile(const std::string& name) {
  for (const char* known :
       {kPayloadFile, kReservedFile, kRecordFile, kPayloadTemp, kRecordTemp, kReceivingLease}) {
    if (name == known) return true;
  }
  return false;
}

// The dead receiver's files, then the directory itself.
base::Error removeDead(const base::ConfinedDir& root, const std::string& upload_id,
                       base::Fd lease) {
  const std::string prefix = upload_id + "/";
  base::Result<base::Fd> held = root.open(upload_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!held) return held.error();
  base::Result<base::ConfinedDir> dir =
      base::ConfinedDir::Open(base::JoinPath(root.root(), upload_id));
  if (!dir) return dir.error();
  struct stat a {};
  struct stat b {};
  // The directory was opened once below the root and once by its full path; equal device and inode
  // numbers show that the listing comes from the same directory.
  if (::fstat(held->get(), &a) != 0 || ::fstat(dir->fd(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    return base::Wrapf(ErrBudgetState, "{1}: {0} changed while examined", upload_id);
  }
  base::Result<std::vector<std::string>> names = storage::ListNames(*dir);
  if (!names) return names.error();
  // This pass only checks. With .payload.tmp and notes.txt inside, it returns at notes.txt and
  // .payload.tmp is still there.
  for (const std::string& name : *names) {
    base::Result<struct stat> st = root.stat(prefix + name);
    if (!receiverFile(name) || !st || !S_ISREG(st->st_mode)) {
      return base::Wrapf(ErrBudgetState, "{1}: unexpected {0}", prefix + name);
    }
  }
  for (const std::string& name : *names) {
    // The lease goes last, so a failure among the other files leaves it in place for the next
    // sweep to test again.
    if (name == kReceivingLease) continue;
    base::Result<storage::SweepResult> removed = storage::RemoveRegular(root, prefix + name);
    if (!removed) return removed.error();
  }
  if (base::Result<storage::SweepResult> removed =
          storage::RemoveRegular(root, prefix + kReceivingLease);
      !removed) {
    return removed.error();
  }
  (void)lease.close();
  if (::unlinkat(root.fd(), upload_id.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + base::JoinPath(root.root(), upload_id), errno);
  }
  return {};
}

}  // namespace

base::Error reapReceiving(const base::ConfinedDir& root, const std::string& upload_id) {
  const std::string prefix = upload_id + "/";
  for (const char* marker : {kReadyMarker, kProcessingMarker}) {
    base::Result<bool> found = present(root, prefix + marker);
    if (!found) return found.error();
    if (*found) return {};
  }
  const std::string path = prefix + kReceivingLease;
  base::Result<struct stat> st = root.stat(path);
  if (!st) {
    if (st.error().is(base::ErrNotExist)) return removeDead(root, upload_id, base::Fd());
    if (base::ErrnoOf(st.error()) == ELOOP) return base::Wrapf(ErrBudgetState, "{1}: {0} is a link", path);
    return st.error();
  }
  if (!S_ISREG(st->st_mode)) return base::Wrapf(ErrBudgetState, "{1}: {0} is not a regular file", path);
  base::Result<base::Fd> lease = root.open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!lease) return lease.error();
  struct stat opened {};
  if (::fstat(lease->get(), &opened) != 0) return base::SystemError("fstat " + path, errno);
  // The stat and the open are separate look-ups, so the name could lead to another file the second
  // time.
  if (opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) {
    return base::Wrapf(ErrBudgetState, "{1}: {0} changed while examined", path);
  }
  // A busy lock means a live receiver: the directory stays and the result is success.
  if (::flock(lease->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {};
    return base::SystemError("flock " + path, errno);
  }
  // Moving the lease along keeps its lock held while the files are removed.
  return removeDead(root, upload_id, std::move(*lease));
}

base::Error sweepReceiving(const base::ConfinedDir& root) {
  base::Result<std::vector<std::string>> names = storage::ListNames(root);
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    // Passes over names such as .intake-budget.lock, which lies in the same root.
    if (!base::IsCanonicalUuid(name)) continue;
    base::Result<struct stat> st = root.stat(name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (base::Error err = reapReceiving(root, name)) return err;
  }
  return {};
}

}  // namespace torvex::publicshares::intake
