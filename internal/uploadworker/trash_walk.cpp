/*
 * Walks the quarantine tree depth first and creates entry directories in it. A directory is
 * visited before its contents, and the first error from the visitor ends the walk. Children are
 * opened relative to their parent's descriptor and links are not followed, so the walk stays below
 * the root.
 */
#include "internal/uploadworker/trash_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"

namespace torvex::uploadworker {

namespace {

base::Error walkDir(int fd, const std::string& root, const std::string& prefix,
                    bool skip_vanished, const std::function<base::Error(const WalkItem&)>& visit) {
  const std::string label = prefix.empty() ? root : base::JoinPath(root, prefix);
  base::Result<std::vector<std::string>> names = base::ListNames(fd, label);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    WalkItem item{prefix.empty() ? name : prefix + "/" + name, {}};
    if (::fstatat(fd, name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The name was listed but removed before this call, which callers may choose to tolerate.
      if (errno == ENOENT && skip_vanished) continue;
      return base::SystemError("lstat " + base::JoinPath(root, item.rel), errno);
    }
    if (base::Error err = visit(item)) return err;
    if (!S_ISDIR(item.st.st_mode)) continue;
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT && skip_vanished) continue;
      return base::SystemError("open " + base::JoinPath(root, item.rel), errno);
    }
    // Closes the descriptor after the recursion, so one stays open for each level of depth.
    base::Fd owned(sub);
    if (base::Error err = walkDir(sub, root, item.rel, skip_vanished, visit)) return err;
  }
  return {};
}

}  // namespace

base::Error walkTrash(const base::ConfinedDir& root, bool skip_vanished,
                      const std::function<base::Error(const WalkItem&)>& visit) {
  return walkDir(root.fd(), root.root(), "", skip_vanished, visit);
}

base::Error makeEntryDirectory(const base::ConfinedDir& root, const std::string& rel) {
  // For "a/b/c" this creates "a", "a/b" and "a/b/c"; the last round has no slash left and takes
  // the whole path. Levels that already exist are accepted.
  for (std::size_t slash = 0; slash != std::string::npos;) {
    slash = rel.find('/', slash + 1);
    const std::string part = rel.substr(0, slash);
    if (base::Error err = root.mkdir(part, 0700); err && !err.is(base::ErrExist)) return err;
  }
  return {};
}

}  // namespace torvex::uploadworker
