#include "pkg/repoworker/lock_guard.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace torvex::repoworker {

bool validRepo(const std::string& path) {
  struct stat format {};
  struct stat db {};
  return ::stat((path + "/format").c_str(), &format) == 0 && S_ISREG(format.st_mode) &&
         ::stat((path + "/db").c_str(), &db) == 0 && S_ISDIR(db.st_mode);
}

base::Result<std::string> lockGuardDirectory(const std::string& repository) {
  if (repository.empty() || repository.front() != '/' || !validRepo(repository)) {
    return base::Fail(base::Error::New("lock guards require an absolute SVN repository"));
  }
  const std::string hooks = repository + "/hooks";
  for (const std::string& dir : {repository, hooks}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::Error::New("lock guard repository and hooks must be real directories"));
    }
  }
  return hooks;
}

}  // namespace torvex::repoworker
