/*
 * Decides from the path's own status whether it is private, testing the mode first and the owner
 * second, so a path that fails both is reported for its mode.
 */
#include "pkg/privatefile/privatefile_unix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvex::privatefile {

const base::Error ErrNotPrivate = base::Error::New("path is not private to the current user");

// Called afresh by each Verify, so a replacement takes effect at once.
std::function<uid_t()> effectiveUID = [] { return ::geteuid(); };

base::Error Verify(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  // A symbolic link ends here too: its own permission bits are all set.
  if ((st.st_mode & 077) != 0) {
    return base::Wrapf(ErrNotPrivate, "{2}: {0} has mode {1:#o}", path,
                       static_cast<unsigned>(st.st_mode & 0777));
  }
  uid_t euid = effectiveUID();
  // The mode has been tested by now, so the superuser is excused from the owner test alone.
  if (euid == 0) return {};
  if (st.st_uid != euid) {
    return base::Wrapf(ErrNotPrivate, "{2}: {0} is owned by uid {1}", path,
                       static_cast<unsigned long>(st.st_uid));
  }
  return {};
}

}  // namespace torvex::privatefile
