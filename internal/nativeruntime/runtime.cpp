/*
 * Keeps a managed helper image marked as in use while a child runs from it, using flock leases on
 * files beside the images. PinCommand derives the image from the command's path, waits for the
 * exclusive guard, checks the image and the helper, then takes a shared lease on the pin file and
 * adds that descriptor to the command. Both leases go through leaseFile, which checks the names,
 * and platformLease, which opens and locks. An flock lock belongs to the open file description, so
 * the pin lasts until the caller's and the child's descriptors are both closed.
 */
#include "internal/nativeruntime/runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/path.hpp"

namespace torvex::nativeruntime {

const base::Error errLeaseBusy = base::Error::New("runtime is in use");

namespace {

// lstat: ENOENT as "absent" (false), other failures as errors.
base::Result<bool> Lstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("lstat " + path, errno));
}

}  // namespace

bool IsRuntimeID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Uses lstat at each level, so a link is refused even when it leads to a directory. A missing
// component is skipped and the walk goes on with its parent.
base::Error plainPath(const std::string& start) {
  std::string path = start;
  for (;;) {
    struct stat st {};
    base::Result<bool> exists = Lstat(path, st);
    if (!exists) return exists.error();
    if (*exists && !S_ISDIR(st.st_mode)) {
      return base::Errorf("native runtime requires a plain directory: {}", path);
    }
    std::string parent = base::DirPath(path);
    // At the root the parent equals the path itself, which ends the walk with the empty error,
    // meaning success.
    if (parent == path) return {};
    path = std::move(parent);
  }
}

base::Result<base::Fd> platformLease(const std::string& path, bool exclusive) {
  // Root may pin images in directories others can write: never through a
  // link, and only a regular file is locked.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fd;
  struct stat st {};
  // Checks the opened descriptor rather than the name, so the file checked is the file locked.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("runtime lease is not a regular file"));
  int rc;
  while ((rc = ::flock(fd->get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(errLeaseBusy);
    return base::Fail(base::SystemError("flock " + path, errno));
  }
  return fd;
}

base::Result<base::Fd> leaseFile(const std::string& path, bool exclusive,
                                 const std::function<void()>& before_open) {
  // O_NOFOLLOW covers the last component only, so links among the directories have to be caught
  // here.
  if (base::Error err = plainPath(base::DirPath(path))) return base::Fail(err);
  struct stat st {};
  base::Result<bool> exists = Lstat(path, st);
  if (!exists) return base::Fail(exists.error());
  if (*exists && !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("runtime lease is not a regular file"));
  }
  if (before_open) before_open();
  return platformLease(path, exclusive);
}

base::Result<base::Fd> guard(const base::Context& ctx, const std::string& managed_dir) {
  const std::string path = base::JoinPath(managed_dir, kGuardName);
  for (;;) {
    base::Result<base::Fd> lease = leaseFile(path, true);
    // Only a busy lease is retried. A refused path or a failed system call returns at once.
    if (lease || !lease.error().is(errLeaseBusy)) return lease;
    if (base::Error err = ctx.wait_for(kGuardStep)) return base::Fail(err);
  }
}

base::Result<Release> PinCommand(base::Command& cmd, base::Duration guard_limit) {
  const std::string image_dir = base::DirPath(cmd.path);
  const std::string managed_dir = base::DirPath(image_dir);
  if (base::BasePath(managed_dir) != kManagedDirName) return Release([] {});
  const std::string id = base::BasePath(image_dir);
  if (!IsRuntimeID(id)) return base::Fail(base::Errorf("invalid managed runtime identity"));

  auto [ctx, cancel] = base::WithTimeout(base::Background(), guard_limit);
  base::Result<base::Fd> held = guard(ctx, managed_dir);
  cancel();
  if (!held) return base::Fail(held.error());

  // `held` stays in scope until the return, so these checks and the taking of the pin happen under
  // the guard.
  if (base::Error err = plainPath(image_dir)) return base::Fail(err);
  struct stat st {};
  if (::lstat(cmd.path.c_str(), &st) != 0) {
    return base::Fail(base::SystemError("lstat " + cmd.path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("managed helper is not regular"));
  base::Result<base::Fd> pin =
      leaseFile(base::JoinPath(managed_dir, std::string(kPinPrefix) + id), false);
  if (!pin) return base::Fail(pin.error());

  // The child sees the pin as the first descriptor above those it already gets.
  int child_fd = 3;
  // With mappings to 3 and 5 already present, the pin becomes 6; with none it is 3.
  for (const base::FdMapping& m : cmd.extra_fds) child_fd = std::max(child_fd, m.child_fd + 1);
  // std::function needs a copyable callable, so the descriptor is shared. The mapping holds only
  // its number, so the command must be started before the release runs.
  auto owned = std::make_shared<base::Fd>(std::move(*pin));
  cmd.extra_fds.push_back(base::FdMapping{child_fd, owned->get()});
  return Release([owned] { (void)owned->close(); });
}

}  // namespace torvex::nativeruntime
