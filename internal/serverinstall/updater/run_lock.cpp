/*
 * Takes the installer's run lock: it chooses the path, creates the directory, opens the file,
 * checks its owner and mode, and only then tries the flock. The returned object keeps the
 * descriptor open and with it the lock, so the caller must hold on to it for the whole action.
 */
#include "internal/serverinstall/updater/run_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/lock_file.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/serverinstall/updater/installer_dir.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

// A signal can interrupt the call without deciding anything, so that case is retried; a lock held
// elsewhere fails at once.
base::Error lockRunFile(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::SystemError("flock", errno);
  return {};
}

std::string runLockPath(const std::string& lock_path, const std::string& state_dir) {
  const std::string_view trimmed = base::TrimSpace(lock_path);
  if (!trimmed.empty()) return std::string(trimmed);
  // The suffix is appended to the directory's own name, so "/var/db/x" gives "/var/db/x.lock"
  // beside the directory, not inside it.
  if (!base::TrimSpace(state_dir).empty()) return state_dir + ".lock";
  return "/var/run/torvex-install.lock";
}

base::Result<runLock> Runner::acquireRunLock() const {
  const std::string path = runLockPath(Config->LockPath, Config->StateDir);
  if (base::Error err = durable::MkdirAll(base::DirPath(path), 0755)) {
    return base::Fail(base::Wrapf(err, "installer lock directory: {}"));
  }
  base::Result<base::Fd> fd = base::OpenLockFile(path, 0600);
  if (!fd) {
    // The open error is told apart by its text, so this prefix must stay in step with the wording
    // used by OpenLockFile.
    if (fd.error().text().starts_with(path + ": lock file is ")) {
      return base::Fail(base::Errorf("unsafe installer lock {}", path));
    }
    return base::Fail(base::Wrapf(fd.error(), "open installer lock {}: {}", path));
  }
  // The fallback lies in the state account's directory: a file it made
  // there could be held by it to stop every installer run.
  struct stat st {};
  // Looks at the open descriptor, so the file checked is the one locked below. Root or the
  // installer's uid must own it, and the bits 022 refuse write access for group and others.
  if (::fstat(fd->get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != installerUID()) ||
      (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("unsafe installer lock {}", path));
  }
  if (base::Error err = lockRunFile(fd->get())) {
    return base::Fail(base::Wrapf(
        err, "another torvex-install action is already running (lock {}): {}", path));
  }
  return runLock(std::move(*fd));
}

}  // namespace torvex::serverinstall::updater
