// A failed first installation taken off the host again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/path.hpp"
#include "base/tree_walk.hpp"
#include "internal/serverinstall/updater/file_install.hpp"
#include "internal/serverinstall/updater/installer_dir.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Works through a descriptor opened relative to the parent, so a link at the name makes the open
// fail instead of being followed. Without a mode the permission bits are not set; path serves only
// the error messages.
base::Error OwnAndMode(int parent, const std::string& name, const std::string& path, uid_t uid,
                       gid_t gid, std::optional<mode_t> mode) {
  const int fd =
      ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::SystemError("open " + path, errno);
  base::Fd handle(fd);
  // The owner first: changing it clears set-id bits.
  if (::fchown(fd, uid, gid) != 0) return base::SystemError("chown " + path, errno);
  if (mode && ::fchmod(fd, *mode) != 0) return base::SystemError("chmod " + path, errno);
  return {};
}

// Puts one path back as it was before the run; what was done, or empty.
base::Result<std::string> UndoPath(const HostPathBefore& before) {
  const std::string& path = before.at.path;
  // No link on the way: the state account owns most of these levels.
  base::Result<base::Fd> parent = base::OpenDirNoSymlinks(base::DirPath(path));
  if (!parent) {
    // When the parent is gone the path is gone too, which leaves nothing to undo.
    if (base::ErrnoOf(parent.error()) == ENOENT) return std::string();
    return base::Fail(parent.error());
  }
  const std::string name = base::BasePath(path);
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::SystemError("lstat " + path, errno));
  }
  // For a path that was there before, only owner and mode are put back, never content. If neither
  // changed, the empty result keeps it out of the report.
  if (before.existed) {
    if ((st.st_mode & 07777) == before.mode && st.st_uid == before.uid && st.st_gid == before.gid) {
      return std::string();
    }
    if (base::Error err =
            OwnAndMode(parent->get(), name, path, before.uid, before.gid, before.mode)) {
      return base::Fail(err);
    }
    return "RESTORE " + path;
  }
  // A path marked as a tree that was absent before goes with everything in it; other new paths are
  // removed only if they are empty directories or not directories at all.
  if (before.at.tree) {
    if (base::Error err = removeTreeAt(parent->get(), name, base::DirPath(path)))
      return base::Fail(err);
    return "REMOVE " + path;
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (::unlinkat(parent->get(), name.c_str(), dir ? AT_REMOVEDIR : 0) == 0) return "REMOVE " + path;
  // rmdir may report a directory that still has entries with either of these codes; other errors
  // are real failures.
  if (!dir || (errno != ENOTEMPTY && errno != EEXIST)) {
    return base::Fail(base::SystemError("remove " + path, errno));
  }
  // It holds what the run did not make there (the installer's own
  // directories): kept, and no removed account's any more.
  if (base::Error err = OwnAndMode(parent->get(), name, path, 0, 0, std::nullopt))
    return base::Fail(err);
  return "KEEP " + path + " (not empty)";
}

}  // namespace

// Must run before the installation changes the host, since undoInstall decisions rest on what is
// recorded here. The platform's own paths are recorded whether they exist or not, while of the
// directories on the way only the missing ones are kept.
base::Result<std::vector<HostPathBefore>> Runner::snapshotFirstInstallPaths(
    const manifest::Manifest& m, const std::vector<ConfigMigration>& migrations) const {
  std::vector<platform::HostPath> host =
      Platform->FirstInstallPaths(Config->SysconfDir, publicDownloadsRoot());
  std::vector<HostPathBefore> paths;
  const auto snapshot = [&](const platform::HostPath& p) -> base::Error {
    HostPathBefore before{p};
    struct stat st {};
    if (::lstat(p.path.c_str(), &st) == 0) {
      before.existed = true;
      before.mode = st.st_mode & 07777;
      before.uid = st.st_uid;
      before.gid = st.st_gid;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return base::SystemError("lstat " + p.path, errno);
    }
    // Also reached after ENOENT and ENOTDIR, where existed stays false: below something that is no
    // directory the path cannot exist either.
    paths.push_back(std::move(before));
    return {};
  };
  for (const platform::HostPath& p : host) {
    if (base::Error err = snapshot(p)) return base::Fail(err);
  }
  // The directories the run may make on the way to what it makes (with the
  // backup of sshd_config beside it): those missing now are the run's when
  // they are there afterwards.
  std::vector<std::string> made_on_the_way;
  const manifest::Dirs dirs = installDirs();
  for (const manifest::File& f : m.files) {
    made_on_the_way.push_back(base::DirPath(manifest::ResolveTarget(f.target, dirs)));
  }
  for (const ConfigMigration& mig : migrations) {
    for (const StorageDirectory& d : mig.Directories) {
      made_on_the_way.push_back(d.Path);
      made_on_the_way.push_back(d.Root);
    }
  }
  for (const platform::HostPath& p : host) made_on_the_way.push_back(base::DirPath(p.path));
  made_on_the_way.push_back(Config->SSHKeysDir);
  for (const std::string& start : made_on_the_way) {
    // The walk below ends only at "/", which a relative path would not reach.
    if (!base::IsAbsolute(start)) continue;
    // Climbs until a level exists. For "/opt/a/b" with only "/opt" present it records "/opt/a/b"
    // and "/opt/a", then meets "/opt" and stops.
    for (std::string dir = base::CleanPath(start); dir != "/"; dir = base::DirPath(dir)) {
      if (std::any_of(paths.begin(), paths.end(),
                      [&](const HostPathBefore& p) { return p.at.path == dir; })) {
        // Goes on to the parent instead of stopping, because a recorded path may itself be missing
        // and have missing levels above it.
        continue;
      }
      if (base::Error err = snapshot({dir})) return base::Fail(err);
      if (paths.back().existed) {
        // A directory that already exists is not the run's to remove or reset, so its entry is
        // dropped again.
        paths.pop_back();
        break;
      }
    }
  }
  return paths;
}

// Each step reports its own failure and the next one still runs, so one obstacle does not stop the
// rest. Installed files are rolled back before the recorded paths, as directories can be removed
// only once they are empty. That rollback uses a background context, so a cancelled run is undone
// as well.
void Runner::undoFirstInstall(const FirstInstallMade& made) const {
  *Out << "[SYS] first install failed: undoing its host changes\n";
  const auto warn = [&](const std::string& what, const base::Error& err) {
    *Out << "WARN: not undone: " << what << ": " << err.text() << "\n";
  };
  if (!made.sshd_backup.empty()) {
    const std::string config = base::JoinPath(Config->SSHKeysDir, "sshd_config");
    // The qualified name picks the free function, which the member of the same name would
    // otherwise hide. Mode 0 takes the mode bits of the backup file.
    if (base::Error err = updater::installFile(made.sshd_backup, config, 0)) {
      warn("restore " + config, err);
    } else {
      *Out << "UNDO RESTORE " << config << "\n";
      // The backup is deleted only after it has been restored, so a failed restore keeps it for
      // the operator. One that is already gone is no cause for a warning.
      if (::unlink(made.sshd_backup.c_str()) != 0 && errno != ENOENT) {
        warn("remove " + made.sshd_backup, base::SystemError("unlink", errno));
      }
    }
  }
  // The installed files are the journal's to put back; when that fails the
  // next run tries again.
  if (base::Error err = withArchiveInstallAdmission(
          base::Background(), [this] { return recoverInterruptedUnderArchiveLease(); })) {
    warn("installed files", err);
  }
  // Deepest first, so that a directory is emptied before it is tried;
  // among equals, newest first.
  std::vector<const HostPathBefore*> order;
  for (auto it = made.paths.rbegin(); it != made.paths.rend(); ++it) order.push_back(&*it);
  // Depth is the number of slashes: "/opt/a/b" has 3 and is handled before "/opt/a" with 2.
  const auto depth = [](const HostPathBefore* p) {
    return std::count(p->at.path.begin(), p->at.path.end(), '/');
  };
  // The sort has to be stable, or the newest-first order built above would be lost among paths of
  // equal depth.
  std::stable_sort(
      order.begin(), order.end(),
      [&](const HostPathBefore* a, const HostPathBefore* b) { return depth(a) > depth(b); });
  for (const HostPathBefore* p : order) {
    base::Result<std::string> done = UndoPath(*p);
    if (!done) {
      warn(p->at.path, done.error());
    } else if (!done->empty()) {
      *Out << "UNDO " << *done << "\n";
    }
  }
  const platform::CreatedUsers& users = made.users;
  // Accounts go in reverse order of their listing, and users before groups, since system tools
  // commonly refuse to remove a group that is still some user's primary group.
  for (auto it = users.names.rbegin(); it != users.names.rend(); ++it) {
    if (base::Error err = Platform->RemoveUser(*it)) {
      warn("remove user " + *it, err);
    } else {
      *Out << "UNDO REMOVE-USER " << *it << "\n";
    }
  }
  for (auto it = users.groups.rbegin(); it != users.groups.rend(); ++it) {
    if (base::Error err = Platform->RemoveGroup(*it)) {
      warn("remove group " + *it, err);
    } else {
      *Out << "UNDO REMOVE-GROUP " << *it << "\n";
    }
  }
  if (!users.home.empty()) {
    base::Result<bool> gone = Platform->RemoveHome(users.home);
    // An error and a false result differ: false means that the home was kept, and it is reported
    // as such without a warning.
    if (!gone) {
      warn("remove home " + users.home, gone.error());
    } else {
      *Out << "UNDO "
           << (*gone ? "REMOVE-HOME " + users.home : "KEEP " + users.home + " (not empty)") << "\n";
    }
  }
}

}  // namespace torvex::serverinstall::updater
