#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/serverinstall/platform/linux.hpp"

namespace torvex::serverinstall::platform {

std::vector<LinuxStateDir> linuxStateDirs(uid_t state_uid, gid_t public_gid) {
  std::vector<LinuxStateDir> rows;
  for (const char* path :
       {"/var/torvex", "/var/torvex/onboarding", "/var/torvex/onboarding/tickets",
        "/var/torvex/onboarding/operations", "/var/torvex/onboarding/audit",
        "/var/torvex/activation", "/var/torvex/activation/records",
        "/var/torvex/activation/proofs", "/var/torvex/sessions"}) {
    rows.push_back({path, 0700, state_uid, 0});
  }
  rows.push_back({"/etc/torvex", 0750, 0, public_gid});
  return rows;
}

base::Result<base::Fd> openDirCreating(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir[0] != '/') return base::Fail(base::Errorf("{}: not an absolute path", dir));
  base::Result<base::Fd> cur = base::OpenFile("/", O_RDONLY | O_DIRECTORY);
  if (!cur) return cur;
  std::string sofar;
  std::size_t pos = 1;
  while (pos <= dir.size()) {
    std::size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return base::Fail(base::Errorf("{}: \"..\" in path", dir));
    sofar += "/" + name;
    if (::mkdirat(cur->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::SystemError("mkdir " + sofar, errno));
    }
    int fd = -1;
    do {
      fd = ::openat(cur->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(base::SystemError("open " + sofar, errno));
    cur = base::Fd(fd);
  }
  return cur;
}

base::Error mkdirChown(const std::string& dir, mode_t mode, uid_t uid, gid_t gid) {
  base::Result<base::Fd> fd = openDirCreating(dir, mode);
  if (!fd) return fd.error();
  if (::fchmod(fd->get(), mode) != 0) return base::SystemError("chmod " + dir, errno);
  if (::fchown(fd->get(), uid, gid) != 0) return base::SystemError("lchown " + dir, errno);
  return {};
}

}  // namespace torvex::serverinstall::platform
