// The service publisher: the paths and function values through which the
// repository, grant and policy operations of the service authority reach
// the service working copy. Callers build it as a literal and fill what
// their operations use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/svn_publish.hpp"

namespace torvex::repoworker {

// A data repository's head as its head reader reports it.
struct RepositoryRevision {
  std::int64_t Number = 0;      // youngest revision
  std::string UUID;             // repository UUID as svn info reports it
  std::string HistoryIdentity;  // 64 lower-case hex digits; empty when not FSFS

  friend bool operator==(const RepositoryRevision&, const RepositoryRevision&) = default;
};

struct ServicePublisher {
  std::string ServiceWC;             // absolute path of the service working copy
  std::string DataAuthzFile;         // absolute path of the data repositories' authz file
  std::string PublicShareStateRoot;  // absolute, or empty
  std::function<base::Result<RepositoryRevision>(const base::Context&, const std::string& repo_id)>
      RepositoryHead;
  std::shared_ptr<const PublishRunner> Runner;
  std::function<base::Time()> Now;  // empty: the system clock
  std::function<base::Error(const std::string& repo_id)> EnsureLockGuards;
  std::function<base::Error(const base::Context&, const std::string& realm_id,
                            const std::function<base::Error()>& step)>
      WithRealmSessionsStopped;

  // The publisher's clock: Now when set, else the system clock.
  [[nodiscard]] base::Time now() const;

  // Rewrites every not yet revoked grant of the repository in its revoked
  // form (updated_at = `now`), in name order, and returns the changed paths;
  // no rebuild, no commit. A repository without grants gives an empty list;
  // a grant file that does not decode, breaks the grant rules or names
  // another repository ends the pass with ErrCanonicalRealmGrantInvalid,
  // leaving the files already rewritten.
  [[nodiscard]] base::Result<std::vector<std::string>> revokeRepositoryGrants(
      std::string_view repo_id, base::Time now) const;
};

}  // namespace torvex::repoworker
