// The canonical side of archive protection: the release audit files of the
// service working copy and the gates built on a repository record's policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/repoworker/archive_policy.hpp"

namespace torvex::repoworker {

struct repositoryRecord;

inline constexpr std::size_t kMaxCanonicalReleaseBytes = 16384;

// <root>/admin/repository-policy-audit/<repo_id>/%020d-release.json.
base::Result<std::string> canonicalArchiveReleasePath(const std::string& root,
                                                      std::string_view repo_id,
                                                      std::uint64_t epoch);

// The release audit file, bounded and strictly decoded; not validated.
base::Result<ArchiveReleaseAudit> readCanonicalArchiveRelease(const std::string& path);

// The audit embedded in a policy must equal its audit file, member for
// member and offset for offset.
base::Error verifyCanonicalArchiveRelease(const std::string& root, std::string_view repo_id,
                                          const ArchiveReleaseAudit& audit);

// The record's archive policy, when it has one, with its release bound to
// the audit file.
base::Error validateRepositoryArchive(const std::string& service_wc,
                                      const repositoryRecord& record);

// None when the canonical side lets the repository be written; an archive
// in any state but "released" gives ErrArchiveReadOnly with " (policy=<state>)".
base::Error CheckCanonicalRepositoryWrite(const std::string& service_wc, std::string_view repo_id);

}  // namespace torvex::repoworker
