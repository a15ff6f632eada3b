// Recovery of an interrupted installation, the operator's rollback and the
// bound on the history.
#include "internal/serverinstall/updater/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Both ids must have been recorded. They are optionals, so a recorded 0, which is root, is valid
// and differs from a missing id; nothing is substituted for a missing one.
base::Result<platform::Ownership> RecordedOwner(const state::BackupFile& b) {
  if (!b.uid_before || !b.gid_before) {
    return base::Fail(base::Errorf("restore {}: backup has no recorded uid/gid", b.target));
  }
  return platform::Ownership{*b.uid_before, *b.gid_before};
}

// A target that is already absent counts as removed, so a restore that was cut short can be run
// again over the same records.
base::Error RemoveTarget(const std::string& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return base::Wrapf(base::SystemError("unlink", errno), "remove {}: {}", target);
  }
  return {};
}

// A name the transaction gives its backup directories: stamp, "-", digits.
bool IsBackupDirName(std::string_view name) {
  // The stamp takes 16 characters, with 'T' at index 8 and 'Z' at index 15, so the first dash must
  // be at index 16 and at least one digit must follow. "ddddddddTddddddZ-12", with digits for d,
  // passes; the same name ending at the dash does not. The length is tested first, which keeps the
  // two index reads in range. The stamp's own digits are not checked.
  const std::size_t dash = name.find('-');
  if (dash != 16 || name.size() == dash + 1 || name[8] != 'T' || name[15] != 'Z') return false;
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Puts one backup copy back with its recorded mode and owner. Meant for records whose target
// existed; the callers handle the others by removing the target. The recorded digest is handed to
// installFile along with the copy.
base::Error Runner::restoreRecord(const state::BackupFile& b) const {
  base::Result<platform::Ownership> owner = RecordedOwner(b);
  if (!owner) return owner.error();
  base::Result<mode_t> mode = recordedBackupMode(b);
  if (!mode) return mode.error();
  if (base::Error err = installFile(b.backup_path, b.target, *mode, *owner, b.sha256_before)) {
    return base::Wrapf(err, "restore {}: {}", b.target);
  }
  return {};
}

// Surrounding whitespace is dropped before parsing. A blank or unparsable mode is an error naming
// the target, never a default, because a guessed mode could open up or lock out the restored file.
base::Result<mode_t> recordedBackupMode(const state::BackupFile& b) {
  const std::string_view text = base::TrimSpace(b.mode_before);
  if (text.empty()) return base::Fail(base::Errorf("restore {}: backup has no recorded mode", b.target));
  base::Result<mode_t> mode = parseMode(text, "file");
  if (!mode) {
    return base::Fail(base::Wrapf(mode.error(), "restore {}: invalid recorded mode {}: {}", b.target,
                                  base::quote(b.mode_before)));
  }
  return mode;
}

// Only reads, so a failure leaves the targets as they were. It goes through the whole entry before
// the callers restore the first file; checking each file just before its restore could stop half
// way, with old and new files mixed.
base::Error validateEntryBackups(const state::HistoryEntry& entry) {
  for (const state::BackupFile& b : entry.files) {
    // There was no earlier file, so there is no copy to verify; undoing this record means deleting
    // the target.
    if (!b.existed) continue;
    if (base::Result<platform::Ownership> owner = RecordedOwner(b); !owner) return owner.error();
    if (base::Result<mode_t> mode = recordedBackupMode(b); !mode) return mode.error();
    if (base::IsBlank(b.backup_path) || base::IsBlank(b.sha256_before)) {
      return base::Errorf("restore {}: backup path or digest is missing", b.target);
    }
    base::Result<FileDigest> digest = fileSHA256(b.backup_path);
    if (!digest) return base::Wrapf(digest.error(), "verify backup for {}: {}", b.target);
    // The recorded digest is lower-cased before the comparison, so a record written in upper-case
    // hex still matches.
    if (!digest->exists || digest->sha256 != base::ToLowerASCII(b.sha256_before)) {
      return base::Errorf("restore {}: backup sha256 mismatch", b.target);
    }
  }
  return {};
}

// Undoes an installation whose journal is still present. The copies are verified first, then the
// records are undone from last to first, so a path recorded twice ends up as its earliest record
// describes. The journal is not touched here; the caller removes it after success, which lets a
// failed or killed recovery start over.
base::Error Runner::restoreEntry(const state::HistoryEntry& entry) const {
  if (base::Error err = validateEntryBackups(entry)) return err;
  if (base::Error err = checkArchiveRestoreConfiguration(entry)) return err;
  checkpoint("backups-verified");
  for (const state::BackupFile& b : entry.files) removeStaleInstallTemps(b.target);
  for (auto it = entry.files.rbegin(); it != entry.files.rend(); ++it) {
    const state::BackupFile& b = *it;
    if (b.existed) {
      if (base::Error err = restoreRecord(b)) return err;
    } else {
      if (base::Error err = RemoveTarget(b.target)) return err;
      // A directory the interrupted install never made holds nothing to flush.
      if (base::Error err = durable::SyncDirectory(base::DirPath(b.target));
          err && !err.is(base::ErrNotExist)) {
        return err;
      }
    }
    checkpoint("file-restored");
  }
  return {};
}

// Settles what an interrupted installation left behind, in one of three ways: without a journal it
// only sweeps stray backup directories; with a journal whose entry is already in the history it
// drops the journal; otherwise it restores the old files and then drops the journal. purge and
// rollback call it under the run lock, before they load the state they act on.
base::Error Runner::recoverInterruptedUnderArchiveLease() const {
  base::Result<std::optional<state::Transaction>> journal = state::LoadTransaction(Config->StateDir);
  if (!journal) return base::Wrapf(journal.error(), "load transaction journal: {}");
  base::Result<state::State> st = state::Load(Config->StateDir);
  if (!*journal) {
    // If the state cannot be read there is no telling which backup directories are still named, so
    // nothing is swept. The load error is not returned here; callers meet it when they load the
    // state themselves.
    if (st) sweepBackupDirs(*st);
    return {};
  }
  const state::HistoryEntry& entry = (*journal)->entry;
  if (!st) return base::Wrapf(st.error(), "load state during transaction recovery: {}");
  if (!st->history.empty()) {
    const state::HistoryEntry& last = st->history.back();
    // The newest history entry equals the journal's in release, time and backup directory, so the
    // installation had been saved and only the journal's removal was missing. Restoring now would
    // undo a finished installation. The release id alone would not do, since the same release can
    // be installed twice.
    if (last.release_id == entry.release_id && last.installed_at == entry.installed_at &&
        last.backup_dir == entry.backup_dir) {
      if (base::Error err = state::RemoveTransaction(Config->StateDir)) return err;
      *Out << "[RECOVERY] removed journal for committed release=" << entry.release_id << "\n";
      sweepBackupDirs(*st);
      return {};
    }
  }
  if (base::Error err = restoreEntry(entry)) {
    return base::Wrapf(err, "recover interrupted release {}: {}", entry.release_id);
  }
  if (base::Error err = state::RemoveTransaction(Config->StateDir)) return err;
  *Out << "[RECOVERY] restored pre-upgrade files for interrupted release=" << entry.release_id << "\n";
  // Nothing names the interrupted install's backups any more.
  sweepBackupDirs(*st);
  return {};
}

// Removes backup directories that no history entry names. Call it only when no journal is pending,
// as a journal's backup directory is not in the history yet and would be deleted. It returns
// nothing, and a directory that cannot be listed is left for a later run.
void Runner::sweepBackupDirs(const state::State& st) const {
  struct stat dir {};
  // lstat does not follow a link, so a backup path that is itself a symbolic link is left alone.
  if (::lstat(Config->BackupDir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Config->BackupDir);
  if (!entries) return;
  std::set<std::string> named;
  for (const state::HistoryEntry& e : st.history) named.insert(base::CleanPath(e.backup_dir));
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::JoinPath(Config->BackupDir, e.name);
    // Both conditions protect data: a name that lacks the transaction's pattern is not ours to
    // delete, and a named path is still needed for a rollback. The history paths were cleaned
    // above so that they compare equal to the joined path.
    if (!IsBackupDirName(e.name) || named.contains(path)) continue;
    discardBackupDir(path);
  }
}

base::Error Runner::rollback() const {
  base::Result<runLock> lock = acquireRunLock();
  if (!lock) return lock.error();
  if (base::Error err = recoverInterruptedUnderArchiveLease()) return err;
  base::Result<state::State> st = state::Load(Config->StateDir);
  if (!st) return st.error();
  if (st->history.empty()) return base::Error::New("no install history to roll back");
  // A copy, because pop_back below destroys the element while its backup directory is still needed
  // afterwards.
  const state::HistoryEntry entry = st->history.back();
  base::Result<std::vector<unveilSpec>> base_list = baseUnveils();
  if (!base_list) return base_list.error();
  const std::vector<unveilSpec> entry_list = rollbackUnveils(entry);
  (void)entry_list;
  bool sshd = false;
  for (const state::BackupFile& b : entry.files) {
    if (b.target.starts_with(Config->SSHDConfDir)) sshd = true;
  }
  // Everything that can be checked in advance is checked before the first target changes.
  if (base::Error err = validateEntryBackups(entry)) return err;
  if (base::Error err = checkArchiveRestoreConfiguration(entry)) return err;
  checkpoint("backups-verified");
  // A rollback killed part way left its temporary files.
  for (const state::BackupFile& b : entry.files) removeStaleInstallTemps(b.target);
  for (const state::BackupFile& b : entry.files) {
    if (b.existed) {
      if (base::Error err = restoreRecord(b)) return err;
      *Out << "RESTORE " << b.target << "\n";
    } else {
      if (base::Error err = RemoveTarget(b.target)) return err;
      *Out << "REMOVE " << b.target << "\n";
    }
    checkpoint("file-restored");
  }
  st->installed_release = entry.previous_release;
  st->installed_at.clear();
  st->history.pop_back();
  // Saved before the backups are discarded. If saving fails, the history on disk still names this
  // entry and its copies still exist, so the rollback can be repeated.
  if (base::Error err = state::Save(Config->StateDir, *st)) return err;
  checkpoint("state-saved");
  discardBackupDir(entry.backup_dir);
  if (sshd) *Out << "WARN: sshd fragment restored; run 'rcctl reload sshd' (or systemctl) manually\n";
  const std::string_view now = base::TrimSpace(st->installed_release);
  *Out << "[UP] rollback ok release=" << (now.empty() ? std::string("-") : std::string(now)) << "\n";
  return lock->Close();
}

// Changes only the state in memory; saving it is up to the caller. With 6 entries and a limit of
// 4, old is 2: the first two lose their backup trees and leave the history, and the last four move
// over in order.
void Runner::pruneBackupHistory(state::State& st) const {
  if (st.history.size() <= kHistoryKept) return;
  const std::size_t old = st.history.size() - kHistoryKept;
  std::vector<state::HistoryEntry> kept;
  for (std::size_t i = 0; i < old; ++i) {
    state::HistoryEntry& e = st.history[i];
    // No backup directory means there is nothing to delete, so the entry is simply dropped.
    if (e.backup_dir.empty()) continue;
    if (base::Error err = removeBackupTree(e.backup_dir)) {
      *Out << "WARN: could not prune old install backup " << e.backup_dir << ": " << err.text() << "\n";
      // An entry whose tree could not be removed stays, so that its directory remains named and
      // the next prune tries again. The history can therefore be longer than the limit.
      kept.push_back(std::move(e));
    }
  }
  for (std::size_t i = old; i < st.history.size(); ++i) kept.push_back(std::move(st.history[i]));
  st.history = std::move(kept);
}

}  // namespace torvex::serverinstall::updater
