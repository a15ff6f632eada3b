// The journalled replacement of installed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/time.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/installer_dir.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// The record of `target` as it is now, its copy taken below `dir` (open as
// `dir_fd`). `mode_format` names the lstat failure.
base::Result<state::BackupFile> BackUp(const platform::OwnershipManager& owners, int dir_fd,
                                       const std::string& dir, const std::string& target,
                                       std::string_view mode_format) {
  state::BackupFile rec;
  rec.target = target;
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  base::Result<base::Fd> in = base::OpenFile(target, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!in) {
    // A missing target is a valid result: existed stays false, which tells a later rollback that
    // the file was new.
    if (base::ErrnoOf(in.error()) == ENOENT) return rec;
    return base::Fail(in.error());
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    return base::Fail(base::SystemError(std::string(mode_format) + " " + target, errno));
  }
  base::Result<platform::Ownership> owner = owners.Stat(target);
  if (!owner) return base::Fail(base::Wrapf(owner.error(), "stat ownership {}: {}", target));
  // The copy keeps the target's path below the backup directory, so /usr/local/sbin/a becomes
  // usr/local/sbin/a there and equal base names do not collide.
  const std::string rel = cleanBackupRel(target);
  base::Result<base::Fd> copy = createBelow(dir_fd, dir, rel, st.st_mode & 0777);
  if (!copy) return base::Fail(copy.error());
  // The digest is of the very bytes copied.
  base::Result<std::string> digest = copyHashing(in->get(), copy->get(), target);
  if (!digest) return base::Fail(digest.error());
  // The copy was created with the 0777 bits alone; the fuller mode is set once its content is
  // written.
  if (::fchmod(copy->get(), st.st_mode & kModeBits) != 0) {
    return base::Fail(base::SystemError("chmod backup of " + target, errno));
  }
  // Checked because a delayed write error may first appear on close, and a damaged copy must not
  // be recorded as a backup.
  if (base::Error err = copy->close()) return base::Fail(err);
  // Set only after the copy is complete, so a record marked as existing also has its digest, mode,
  // ids and path.
  rec.existed = true;
  rec.sha256_before = *digest;
  rec.mode_before = formatMode(st.st_mode);
  rec.uid_before = owner->UID;
  rec.gid_before = owner->GID;
  rec.backup_path = base::JoinPath(dir, rel);
  return rec;
}

}  // namespace

// Must run under the admission that installStaged takes. The order carries the recovery: every old
// file is copied, then the journal is saved, and only then is the first target replaced.
InstallOutcome Runner::installStagedUnderArchiveLease(const std::vector<StagedFile>& files,
                                                      const state::State& st,
                                                      const std::string& release,
                                                      const std::vector<manifest::Orphan>& orphans) const {
  InstallOutcome out;
  state::HistoryEntry& entry = out.entry;
  entry.release_id = release;
  entry.previous_release = st.installed_release;
  entry.installed_at = base::FormatRFC3339(base::Clock{}.now().truncate_to_seconds());

  base::Result<base::Fd> backups = openInstallerDir(Config->BackupDir, 0700, kUnsafeBackup);
  if (!backups) {
    out.error = backups.error();
    return out;
  }
  base::Result<std::string> name = makeUniqueDir(backups->get(), state::NowStamp() + "-", 0700);
  // Nothing has been created yet, so this returns directly instead of going through fail.
  if (!name) {
    out.error = name.error();
    return out;
  }
  entry.backup_dir = base::JoinPath(Config->BackupDir, *name);
  base::Result<base::Fd> dir = openSubdir(backups->get(), *name, Config->BackupDir);
  // Until the journal names it, a failure leaves the directory to nobody.
  const auto fail = [&](base::Error err) {
    out.error = std::move(err);
    // Once the journal is saved, its entry points to these copies, so they must stay for a
    // rollback.
    if (!out.journaled) discardBackupDir(entry.backup_dir);
    return out;
  };
  // The directory exists by now even though it could not be opened, so fail is used to remove it.
  if (!dir) return fail(dir.error());

  const platform::OwnershipManager& owners = ownership();
  for (const StagedFile& f : files) {
    base::Result<state::BackupFile> rec =
        BackUp(owners, dir->get(), entry.backup_dir, f.Target, "stat mode");
    if (!rec) return fail(rec.error());
    entry.files.push_back(std::move(*rec));
  }
  std::vector<std::string> removals;
  // Under other policies orphans are neither copied nor removed.
  if (Config->OrphanFiles == "remove") {
    const manifest::Dirs dirs = installDirs();
    for (const manifest::Orphan& o : orphans) {
      const std::string target = manifest::ResolveTarget(o.target, dirs);
      base::Result<state::BackupFile> rec =
          BackUp(owners, dir->get(), entry.backup_dir, target, "stat orphan mode");
      if (!rec) return fail(rec.error());
      // An orphan that is already gone needs no record and no removal, unlike a missing staged
      // target, whose record is kept to mark the file as new.
      if (!rec->existed) continue;
      entry.files.push_back(std::move(*rec));
      removals.push_back(target);
    }
  }
  checkpoint("backups-taken");

  if (base::Error err = state::SaveTransaction(Config->StateDir, state::Transaction{entry})) {
    return fail(base::Wrapf(err, "save transaction journal: {}"));
  }
  // Set only after a successful save, so a failed save still discards the copies.
  out.journaled = true;
  checkpoint("journal-saved");

  for (const StagedFile& f : files) {
    // A failure here leaves earlier files replaced. The caller sees journaled set together with
    // the error and has the entry needed to restore them.
    if (base::Error err = installFile(f.StagePath, f.Target, f.Mode, f.Ownership, f.SHA256)) {
      return fail(err);
    }
    *Out << "INSTALL " << f.Target << "\n";
    checkpoint("file-installed");
  }
  for (const std::string& target : removals) {
    // The file may vanish after its backup was taken; that already is the wanted state.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return fail(base::SystemError("remove " + target, errno));
    }
    // Syncing the parent directory makes the removal itself last through a crash, not just the
    // file's data.
    if (base::Error err = durable::SyncDirectory(base::DirPath(target))) return fail(err);
    *Out << "REMOVE-ORPHAN " << target << "\n";
  }
  checkpoint("orphans-removed");
  return out;
}

InstallOutcome Runner::installStaged(const std::vector<StagedFile>& files, const state::State& st,
                                     const std::string& release,
                                     const std::vector<manifest::Orphan>& orphans) const {
  InstallOutcome out;
  base::Error err = withArchiveInstallAdmission(base::Background(), [&]() -> base::Error {
    checkpoint("install-admitted");
    // All files are checked before the first is replaced, so a refusal changes nothing and returns
    // an outcome without an entry.
    for (const StagedFile& f : files) {
      if (base::Error refused = checkArchiveConfigurationChange(f.Target, f.StagePath)) {
        return refused;
      }
    }
    // Stored outside the callback so that the entry and the journaled flag outlive it, also on
    // failure.
    out = installStagedUnderArchiveLease(files, st, release, orphans);
    checkpoint("install-done");
    return out.error;
  });
  // Takes the wrapper's result, which also covers errors raised before or after the callback; the
  // entry and journaled flag stay as the callback left them.
  out.error = err;
  return out;
}

base::Error Runner::removeBackupTree(const std::string& dir) const {
  const std::string clean = base::CleanPath(dir);
  if (removeBackupSeam) {
    // The hook runs before anything is deleted, and its error stops the removal.
    if (base::Error err = removeBackupSeam(clean)) return err;
  }
  // The parent is opened with the same mode and message as during the install, and the tree is
  // then removed by name relative to that descriptor.
  base::Result<base::Fd> parent = openInstallerDir(base::DirPath(clean), 0700, kUnsafeBackup);
  if (!parent) return parent.error();
  return removeTreeAt(parent->get(), base::BasePath(clean), base::DirPath(clean));
}

// A failed removal is only printed, so the error that led here remains the one reported. An empty
// name means that there is nothing to remove.
void Runner::discardBackupDir(const std::string& dir) const {
  if (dir.empty()) return;
  if (base::Error err = removeBackupTree(dir)) {
    *Out << "WARN: could not remove install backup " << base::CleanPath(dir) << ": " << err.text()
         << "\n";
  }
}

}  // namespace torvex::serverinstall::updater
