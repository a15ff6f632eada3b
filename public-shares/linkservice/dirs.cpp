/*
 * Creates a chain of missing directories in two passes: makeDirs climbs from the target to the
 * nearest existing ancestor, noting what is absent, then makes those directories from the outside
 * in and has settle fix the group and mode of each before going deeper.
 */
#include "public-shares/linkservice/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/path.hpp"

namespace torvex::publicshares::linkservice {

namespace {

// Mode and group through the new directory's own descriptor, so that a
// link swapped in after mkdir is never followed.
base::Error settle(const std::string& dir, mode_t mode, std::optional<gid_t> group) {
  base::Result<base::Fd> fd = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fd.error();
  // The group comes first, so permission bits the mask held back are granted to the new group, not
  // the old one. An owner of -1 leaves the owner unchanged.
  if (group && ::fchown(fd->get(), static_cast<uid_t>(-1), *group) != 0) {
    return base::SystemError("chown " + dir, errno);
  }
  if (::fchmod(fd->get(), mode) != 0) return base::SystemError("chmod " + dir, errno);
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> makeDirs(const std::string& path, mode_t mode,
                                                std::optional<gid_t> group) {
  std::vector<std::string> missing;
  std::string at = base::CleanPath(path);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::SystemError("mkdir " + at, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return base::Fail(base::SystemError("stat " + at, errno));
    missing.push_back(at);
    const std::string parent = base::DirPath(at);
    if (parent == at) break;
    at = parent;
  }
  std::vector<std::string> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode & 0777) != 0) {
      // The directory appeared after the first pass, so it keeps its mode and is not reported as
      // created.
      if (errno == EEXIST) continue;
      return base::Fail(base::SystemError("mkdir " + *it, errno));
    }
    if (base::Error err = settle(*it, mode, group)) return base::Fail(err);
    created.push_back(*it);
  }
  return created;
}

}  // namespace torvex::publicshares::linkservice
