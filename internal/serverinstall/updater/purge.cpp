// Taking an installation off the host.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/path.hpp"
#include "internal/serverinstall/cronjob/cronjob.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/installer_dir.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Whether each recorded target existed before the installer first touched
// it: its oldest record says.
std::map<std::string, bool> ExistedBefore(const state::State& st) {
  // Records are read in the order the history holds them, and emplace ignores a target that is
  // already in the map, so the first record decides. If that record says false and a later upgrade
  // recorded true for the same path, the answer stays false and the file counts as the installer's
  // own.
  std::map<std::string, bool> before;
  for (const state::HistoryEntry& e : st.history) {
    for (const state::BackupFile& b : e.files) before.emplace(b.target, b.existed);
  }
  return before;
}

// Refuses a relative path and anything that cleans to the filesystem root, so "/srv/.." is turned
// down just like "/". The purge calls this for both directories before it removes anything, so
// that a bad setting stops it early.
base::Error CheckWipeDir(const std::string& dir) {
  if (!base::IsAbsolute(dir) || base::CleanPath(dir) == "/") {
    return base::Errorf("wipe {}: not an absolute dedicated directory", dir);
  }
  return {};
}

// Removes `dir` with everything below it, never following a link.
base::Error Wipe(const std::string& dir) {
  // Cleaned before it is split, so that a trailing slash or a ".." does not end up as the name to
  // delete: "/var/x/" becomes the parent "/var" and the entry "x".
  const std::string clean = base::CleanPath(dir);
  base::Result<base::Fd> parent = base::OpenFile(base::DirPath(clean), O_RDONLY | O_DIRECTORY);
  if (!parent) {
    // Without a parent there can be no directory to remove, so this counts as done.
    if (parent.error().is(base::ErrNotExist)) return {};
    return parent.error();
  }
  return removeTreeAt(parent->get(), base::BasePath(clean), base::DirPath(clean));
}

}  // namespace

std::function<base::Result<std::vector<std::string>>()> removeCapacityCronRows = [] {
  return cronjob::RemoveMarked(base::Background());
};

// Only prints; nothing is changed here. It walks the same history and uses the same map as the
// removal loop in purge, so KEEP and REMOVE agree with what follows. A target that several history
// entries record is listed once for each of them.
void Runner::printPurgeWarning(const state::State& st, const PurgeOptions& options) const {
  std::ostream& out = *Out;
  const std::map<std::string, bool> before = ExistedBefore(st);
  out << "=== PURGE PLAN ===\n";
  for (const state::HistoryEntry& e : st.history) {
    for (const state::BackupFile& b : e.files) {
      // The map is built from this same history, so at() finds each target and cannot throw.
      if (before.at(b.target)) {
        out << "  KEEP " << b.target << " (existed before install)\n";
      } else {
        out << "  REMOVE " << b.target << "\n";
      }
    }
  }
  if (st.system) {
    if (!st.system->sshd_fragment.empty()) out << "  REMOVE sshd fragment " << st.system->sshd_fragment << "\n";
    if (!st.system->sshd_backup.empty()) out << "  RESTORE sshd_config from " << st.system->sshd_backup << "\n";
    if (!st.system->login_conf.empty()) out << "  REMOVE login.conf " << st.system->login_conf << "\n";
    // Listed in creation order, while the removal itself goes through the accounts backwards.
    for (const std::string& u : st.system->users_created) out << "  REMOVE-USER " << u << "\n";
    if (!st.system->home_created.empty()) out << "  REMOVE-HOME " << st.system->home_created << " (when empty)\n";
  }
  if (options.WipeState) {
    out << "  WIPE " << Config->DataDir << " (operational state \u2014 irreversible)\n";
    out << "  WIPE " << Config->SysconfDir << " (config \u2014 irreversible)\n";
  } else {
    out << "  KEEP " << Config->DataDir << "  (use --wipe-state to remove)\n";
    out << "  KEEP " << Config->SysconfDir << "  (use --wipe-state to remove)\n";
  }
  out << "==================\n";
}

// Works from outside dependencies inwards: files, sshd settings, cron rows, users, groups, home,
// then the state file, and last the directories if asked. An error return before the state file is
// removed leaves the recorded lists in place, so a later purge can read them again and go over the
// same steps.
base::Error Runner::purge(const PurgeOptions& options) const {
  // Held for the whole run, the prompt included; the early returns release it through its
  // destructor, and the last line closes it explicitly so that a failure to close is reported.
  base::Result<runLock> lock = acquireRunLock();
  if (!lock) return lock.error();
  // Has to come before the state is loaded: an interrupted installation is settled first, so the
  // history read next matches the files on disk.
  if (base::Error err = recoverInterruptedUnderArchiveLease()) return err;
  base::Result<state::State> st = state::Load(Config->StateDir);
  if (!st) return st.error();
  if (!st->system && st->history.empty()) return base::Error::New("nothing installed (no state found)");
  // Checked before the plan is shown and before the first deletion; failing at the wipe step would
  // leave a half-removed installation.
  if (options.WipeState) {
    for (const std::string& dir : {Config->DataDir, Config->SysconfDir}) {
      if (base::Error err = CheckWipeDir(dir)) return err;
    }
  }
  if (Config->Talkative) *Out << "[SECURITY] system run: unveil skipped\n";
  printPurgeWarning(*st, options);
  // The plan is printed even when Yes is set; only the question is left out. Declining returns an
  // error, not success.
  if (!options.Yes && !confirmInteractive("Proceed with purge? [y/N] ")) {
    return base::Error::New("purge cancelled");
  }
  const std::map<std::string, bool> before = ExistedBefore(*st);
  for (const state::HistoryEntry& e : st->history) {
    for (const state::BackupFile& b : e.files) {
      // What was there before the installer is not the installer's to take.
      if (before.at(b.target)) {
        *Out << "KEEP " << b.target << "\n";
        continue;
      }
      // A target that is already gone is accepted. This happens when two history entries record
      // the same file, as the second pass finds nothing, and when an earlier purge stopped part
      // way.
      if (::unlink(b.target.c_str()) != 0 && errno != ENOENT) {
        return base::Wrapf(base::SystemError("unlink", errno), "remove {}: {}", b.target);
      }
      *Out << "REMOVE " << b.target << "\n";
      checkpoint("target-removed");
    }
  }
  if (st->system) {
    const state::SystemState& sys = *st->system;
    if (!sys.sshd_fragment.empty() && ::unlink(sys.sshd_fragment.c_str()) != 0 && errno != ENOENT) {
      return base::Wrapf(base::SystemError("unlink " + sys.sshd_fragment, errno),
                         "remove sshd fragment: {}");
    }
    if (!sys.sshd_backup.empty()) {
      const std::string config = base::JoinPath(Config->SSHKeysDir, "sshd_config");
      if (base::Error err = updater::installFile(sys.sshd_backup, config, 0)) {
        return base::Wrapf(err, "restore sshd_config: {}");
      }
      *Out << "RESTORE " << config << "\n";
    }
    // Reloaded only after the fragment is gone and the main configuration is back, so that the
    // daemon reads the final files. A failure is just a warning, and the purge goes on.
    if (base::Error err = Platform->ReloadSSHD()) *Out << "WARN: sshd reload failed: " << err.text() << "\n";
    if (!sys.login_conf.empty()) {
      if (base::Error err = Platform->RemoveLoginConf(sys.login_conf)) {
        return base::Wrapf(err, "remove login.conf: {}");
      }
    }
    // The capacity line would run a removed program every minute.
    base::Result<std::vector<std::string>> rows = removeCapacityCronRows();
    // An error here stops the purge while the accounts still exist; the crontab belongs to one of
    // them, so its rows have to go before that account does.
    if (!rows) return base::Wrapf(rows.error(), "remove capacity cron: {}");
    for (const std::string& row : *rows) *Out << "REMOVE-CRON " << row << "\n";
    // Aliases before the account whose group they share.
    for (auto it = sys.users_created.rbegin(); it != sys.users_created.rend(); ++it) {
      if (base::Error err = Platform->RemoveUser(*it)) return base::Wrapf(err, "remove user {}: {}", *it);
      *Out << "REMOVE-USER " << *it << "\n";
    }
    // Groups follow the users, since a group that is still some account's primary group generally
    // cannot be deleted. Both lists are walked backwards, undoing the newest creation first.
    for (auto it = sys.groups_created.rbegin(); it != sys.groups_created.rend(); ++it) {
      if (base::Error err = Platform->RemoveGroup(*it)) return base::Wrapf(err, "remove group {}: {}", *it);
      *Out << "REMOVE-GROUP " << *it << "\n";
    }
    if (!sys.home_created.empty()) {
      // Shared, and nothing of the installation's own: never a reason to stop.
      base::Result<bool> gone = Platform->RemoveHome(sys.home_created);
      if (!gone) {
        *Out << "WARN: " << sys.home_created << " kept: " << gone.error().text() << "\n";
      } else if (*gone) {
        *Out << "REMOVE-HOME " << sys.home_created << "\n";
      } else {
        *Out << "KEEP " << sys.home_created << " (not empty)\n";
      }
    }
  }
  // Removed only after the steps that depend on its records; from here on the lists of targets,
  // users and groups are no longer on disk.
  if (base::Error err = state::Remove(Config->StateDir)) return base::Wrapf(err, "remove state.json: {}");
  checkpoint("state-removed");
  if (options.WipeState) {
    for (const std::string& dir : {Config->DataDir, Config->SysconfDir}) {
      if (base::Error err = Wipe(dir)) return base::Wrapf(err, "wipe {}: {}", dir);
      *Out << "WIPE " << dir << "\n";
    }
  } else {
    *Out << "WARN: " << Config->DataDir << " and " << Config->SysconfDir << " were NOT removed.\n"
         << "      Use --wipe-state to delete all operational state (irreversible).\n";
  }
  *Out << "[UP] purge complete\n";
  return lock->Close();
}

}  // namespace torvex::serverinstall::updater
