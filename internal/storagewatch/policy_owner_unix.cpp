/*
 * Hands what root creates or replaces to the owner of a reference path, and changes no owner under
 * another effective user id. File replacements get this through the prepare callback that
 * ownedReplaceOptions installs; EnsurePrivateDirectory applies it directly to the directory it
 * made or found.
 */
#include "internal/storagewatch/policy_owner_unix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "internal/durable/dirs.hpp"

namespace torvex::storagewatch {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string ParentOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool Absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

base::Error preservePolicyOwner(int fd, const std::string& target) {
  if (::geteuid() != 0) return {};
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::SystemError("lstat " + target, errno);
    const std::string parent = ParentOf(target);
    if (::stat(parent.c_str(), &st) != 0) return base::SystemError("stat " + parent, errno);
  }
  // Here st describes either the target itself or, when that is missing, its parent directory.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return base::SystemError("chown for " + target, errno);
  }
  return {};
}

durable::ReplaceOptions ownedReplaceOptions(std::string prefix, std::string owner_target) {
  durable::ReplaceOptions options;
  options.temp_prefix = std::move(prefix);
  options.temp_suffix = "";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  // The callback owns its copy of the target path, because it runs after this function has
  // returned.
  options.prepare = [target = std::move(owner_target)](int fd) {
    return preservePolicyOwner(fd, target);
  };
  return options;
}

base::Error EnsurePrivateDirectory(const std::string& path, const std::string& owner_directory) {
  if (!Absolute(path) || !Absolute(owner_directory)) {
    return base::Error::New("private policy directories must be absolute");
  }
  if (base::Error err = durable::MkdirAll(path, 0700)) return err;
  struct stat st {};
  // An existing directory open to others is refused, never repaired.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error::New("unsafe private policy directory");
  }
  base::Result<base::Fd> dir = base::OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  // Works on the opened directory instead of its path. The close follows even when this fails, and
  // both errors are reported together.
  base::Error align = preservePolicyOwner(dir->get(), owner_directory);
  base::Error close = dir->close();
  return base::Error::Join({align, close});
}

}  // namespace torvex::storagewatch
