// The repository backend's creation records as the operator inspects them:
// which creations stopped half-way, whether their FSFS repository and
// canonical record exist, and whether they may be pruned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::servertool {

// One reported backend record.
struct backendRecordReport {
  std::string operation_id;
  std::string realm_id;
  std::string repo_id;
  std::string name;
  std::string stage;
  std::string purpose;
  std::int64_t age_seconds = 0;
  bool fsfs_present = false;
  std::string canonical_state;
  std::optional<std::int64_t> youngest_revision;
  bool prunable = false;
  std::string path;  // the record file; not printed

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = backendRecordReport;
    return std::tuple{Member("operation_id", &R::operation_id),
                      Member("realm_id", &R::realm_id),
                      Member("repo_id", &R::repo_id),
                      Member("name", &R::name),
                      Member("stage", &R::stage),
                      Member("purpose", &R::purpose, kOmitEmpty),
                      Member("age_seconds", &R::age_seconds),
                      Member("fsfs_present", &R::fsfs_present),
                      Member("canonical_state", &R::canonical_state, kOmitEmpty),
                      Member("youngest_revision", &R::youngest_revision, kOmitEmpty),
                      Member("prunable", &R::prunable)};
  }
};

// Every creation record of <results_root>/backend that is not a healthy
// final repository, in file name order. `repositories_root` empty: no FSFS
// is looked for. `realm_filter` empty: every realm. The first error ends
// the scan.
base::Result<std::vector<backendRecordReport>> scanBackendRecords(
    const base::Context& ctx, const std::string& results_root, const std::string& repositories_root,
    const std::string& service_wc, const std::string& svnlook, const std::string& realm_filter,
    base::Time now);

// The state of <service_wc>/admin/repositories/<repo_id>.json, which must
// be a repository record of that id owned by `realm_id`; read errors
// (absence included) are returned unchanged.
base::Result<std::string> readCanonicalRepositoryState(const std::string& service_wc,
                                                       const std::string& repo_id,
                                                       const std::string& realm_id);

// svnlook youngest of the repository.
base::Result<std::int64_t> readYoungestRevision(const base::Context& ctx,
                                                const std::string& svnlook,
                                                const std::string& repository);

// Whether `path` exists (a link counts as itself); only absence is no error.
base::Result<bool> pathExists(const std::string& path);

}  // namespace torvex::servertool
