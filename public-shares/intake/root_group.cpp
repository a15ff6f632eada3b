/*
 * Compares the group of an open descriptor with that of the root directory and changes it only
 * when they differ.
 */
#include "public-shares/intake/root_group.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvex::publicshares::intake {

base::Error AdoptRootGroup(const base::ConfinedDir& root, int fd, const std::string& label) {
  struct stat top {};
  struct stat own {};
  if (::fstat(root.fd(), &top) != 0 || ::fstat(fd, &own) != 0) {
    return base::SystemError("stat " + label, errno);
  }
  if (own.st_gid == top.st_gid) return {};
  // A uid of -1 leaves the owner as it is.
  if (::fchown(fd, static_cast<uid_t>(-1), top.st_gid) != 0) {
    return base::SystemError("chown " + label, errno);
  }
  return {};
}

}  // namespace torvex::publicshares::intake
