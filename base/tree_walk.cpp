/*
 * Walks a directory tree depth first and hands each entry to a visitor, whose first error ends the
 * walk. WalkTree reports the root itself, then Walker lists a directory, visits each name and
 * recurses into subdirectories through newly opened descriptors. During a visit the parent's
 * descriptor is still open, which is what lets TreeEntry::open reach the entry by name.
 */
#include "base/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace torvex::base {

namespace {

struct Walker {
  const std::function<Error(const TreeEntry&)>& visit;
  const TreeWalkOptions& options;

  Error Directory(int dirfd, const std::string& path) {
    Result<std::vector<std::string>> names = ListNames(dirfd, path);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string child = path + "/" + name;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return SystemError("lstat " + child, errno);
      }
      // The entry refers to `child`, `st` and `name` in this frame, so a visitor must copy what it
      // wants to keep after returning.
      if (Error err = visit(TreeEntry{child, st, dirfd, name})) return err;
      if (!S_ISDIR(st.st_mode)) continue;
      if (options.before_descend) options.before_descend(child);
      const int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (raw < 0) return SystemError("open " + child, errno);
      Fd sub(raw);
      struct stat now {};
      if (::fstat(sub.get(), &now) != 0) return SystemError("open " + child, errno);
      // The name was resolved twice, by fstatat and by openat. O_NOFOLLOW rules out a link but not
      // another real directory, so device and inode are compared.
      if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        return Errorf("open {}: directory was replaced during the walk", child);
      }
      if (Error err = Directory(sub.get(), child)) return err;
    }
    return {};
  }
};

}  // namespace

Result<OpenedEntry> TreeEntry::open() const {
  // The root has no parent to look it up in. Duplicating its handle gives the caller a descriptor
  // of its own.
  const int raw = parent_fd < 0 ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                                : ::openat(parent_fd, std::string(name).c_str(),
                                           O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Fail(SystemError("lstat " + path, errno));
  OpenedEntry opened{Fd(raw), {}};
  if (::fstat(opened.fd.get(), &opened.st) != 0) return Fail(SystemError("lstat " + path, errno));
  return opened;
}

Result<Fd> OpenDirNoSymlinks(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Covers each component of the path, where O_NOFOLLOW would cover just the last.
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EINTR) return Fail(SystemError("open " + path, errno));
  }
}

Error WalkTree(int root_fd, const std::string& root_path,
               const std::function<Error(const TreeEntry&)>& visit,
               const TreeWalkOptions& options) {
  struct stat st {};
  if (::fstat(root_fd, &st) != 0) return SystemError("lstat " + root_path, errno);
  if (Error err = visit(TreeEntry{root_path, st, -1, {}, root_fd})) return err;
  if (!S_ISDIR(st.st_mode)) return {};
  Walker walker{visit, options};
  return walker.Directory(root_fd, root_path);
}

}  // namespace torvex::base
