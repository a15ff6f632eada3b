// A realm's storage quota: a marker in each repository of the realm and a
// pre-commit hook that sums the realm's repositories before a commit.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::repoworker {

// hooks/torvex-realm-quota.json
struct RealmQuotaMarker {
  std::string schema;
  std::string realm_id;
  std::int64_t quota_bytes = 0;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &RealmQuotaMarker::schema),
                      Member("realm_id", &RealmQuotaMarker::realm_id),
                      Member("quota_bytes", &RealmQuotaMarker::quota_bytes)};
  }
  friend bool operator==(const RealmQuotaMarker&, const RealmQuotaMarker&) = default;
};

inline constexpr std::string_view kRealmQuotaSchema = "torvex.realm-quota/v1";
inline constexpr std::string_view kRealmQuotaMarkerFile = "torvex-realm-quota.json";

// Writes the marker and links hooks/pre-commit to the worker, under the
// hooks lock; a marker of another realm or quota is refused.
base::Error InstallRealmQuota(const std::string& repository, const std::string& executable,
                              const std::string& realm_id, std::int64_t quota_bytes);

// The marker; a missing file gives the "does not exist" error unchanged,
// anything unusable "realm quota marker is invalid".
base::Result<RealmQuotaMarker> readRealmQuotaMarker(const std::string& path);

// The apparent size of every regular file below `dir`; links are not
// followed and entries that vanish meanwhile are skipped.
base::Result<std::int64_t> treeSize(const std::string& dir);

// The summed tree sizes of the repositories under `root` marked for the
// realm.
base::Result<std::int64_t> RealmQuotaUsage(const std::string& root, const std::string& realm_id);

// The pre-commit hook (REPOS TXN): its exit status, refusals on `err`.
int RunRealmQuotaGuard(const std::vector<std::string>& args, std::ostream& err);

}  // namespace torvex::repoworker
