#include "pkg/repoworker/service_publisher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/uuid.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names of the regular entries of `dir` ending in ".json", sorted; a
// missing directory has none.
base::Result<std::vector<std::string>> JSONFileNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));  // O_CLOEXEC by glibc
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Fail(base::SystemError("open " + dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (e->d_type == DT_DIR || !name.ends_with(".json")) continue;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        continue;
      }
    }
    names.push_back(std::move(name));
  }
  if (errno != 0) return base::Fail(base::SystemError("read " + dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Time ServicePublisher::now() const { return Now ? Now() : base::Clock::SystemNow(); }

base::Result<std::vector<std::string>> ServicePublisher::revokeRepositoryGrants(
    std::string_view repo_id, base::Time now) const {
  // Every grant names its repository by a UUID, so another id has no grants;
  // refusing it here also keeps the id from steering the listing elsewhere.
  if (!base::ParseUuid(repo_id)) return std::vector<std::string>{};
  const std::string dir = ServiceWC + "/admin/grants/" + std::string(repo_id);
  base::Result<std::vector<std::string>> names = JSONFileNames(dir);
  if (!names) return base::Fail(names.error());

  std::vector<std::string> changed;
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    base::Result<std::string> text = readWholeFile(path);
    if (!text) return base::Fail(text.error());
    RealmGrantRecord record;
    if (base::json::Decode(*text, record, base::json::Mode::kLenient) ||
        validateRealmGrantRecord(record) || record.repo_id != repo_id) {
      return base::Fail(ErrCanonicalRealmGrantInvalid);
    }
    if (record.state == kRealmGrantStateRevoked) continue;
    if (base::Error err = atomicJSON(path, revokedRealmGrant(std::move(record), now))) {
      return base::Fail(err);
    }
    changed.push_back(path);
  }
  return changed;
}

}  // namespace torvex::repoworker
