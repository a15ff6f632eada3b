// Test helpers: archive records that pass every rule, to be broken one
// member at a time.
#pragma once

#include <string>

#include "base/time.hpp"
#include "pkg/repoworker/archive_policy.hpp"

namespace torvex::repoworker::testing {

// The archive and its release have separate operation ids, so a mix-up of the two shows in a
// comparison.
inline constexpr char kArchiveOperation[] = "0a0a0a0a-1111-4222-8333-444444444444";
inline constexpr char kReleaseOperation[] = "0b0b0b0b-1111-4222-8333-444444444444";

// 2026-01-02T03:04:05.5+02:00
inline ArchiveTime ArchivedAt() {
  // The instant is 01:04:05.5 UTC, and 7200 seconds east of it gives the clock time above. The
  // fraction and the offset both have to survive a round trip.
  return {base::Time::FromUnix(1'767'315'845, 500'000'000), 7200};
}
// 2026-01-03T00:26:40Z, later than ArchivedAt.
inline ArchiveTime ReleasedAt() { return {base::Time::FromUnix(1'767'400'000), 0}; }

// Carries no release; tests that need another state overwrite `state` on the result.
inline RepositoryArchivePolicy ArchivedPolicy(const std::string& repository_uuid) {
  RepositoryArchivePolicy p;
  p.schema = std::string(kArchivePolicySchema);
  p.operation_id = kArchiveOperation;
  p.repository_uuid = repository_uuid;
  p.revision = 3;
  p.epoch = 7;
  p.state = std::string(kArchiveStateArchived);
  p.started_at = ArchivedAt();
  return p;
}

// Operation, epoch, revision, state and time repeat those of ArchivedPolicy, so a change to one
// has to be made in both.
inline ArchiveProtectionRecord ArchivedProtection(const std::string& repo_id,
                                                  const std::string& repository_uuid) {
  ArchiveProtectionRecord r;
  r.schema = std::string(kArchiveProtectionSchema);
  r.repo_id = repo_id;
  r.repository_uuid = repository_uuid;
  r.operation_id = kArchiveOperation;
  r.epoch = 7;
  r.state = std::string(kArchiveStateArchived);
  r.revision = 3;
  r.at = ArchivedAt();
  return r;
}

inline ArchiveReleaseAudit ReleaseAudit(const std::string& repo_id,
                                        const std::string& repository_uuid) {
  ArchiveReleaseAudit a;
  a.schema = std::string(kArchiveReleaseSchema);
  a.repo_id = repo_id;
  a.operation_id = kReleaseOperation;
  a.actor = "admin@example.org";
  a.reason = "retention review";
  a.requested_at = ReleasedAt();
  a.previous = ArchivedPolicy(repository_uuid);
  // Taken from the finished `previous`; a test that alters that policy afterwards has to compute
  // the digest again.
  a.previous_sha256 = archivePolicyDigest(a.previous);
  a.runtime_before = ArchivedProtection(repo_id, repository_uuid);
  return a;
}

// The policy one epoch above the archived one, in state `state`.
inline RepositoryArchivePolicy ReleasePolicy(const std::string& repo_id,
                                             const std::string& repository_uuid,
                                             const std::string& state = "released") {
  // Schema, repository id and revision 3 carry over from the archived policy.
  RepositoryArchivePolicy p = ArchivedPolicy(repository_uuid);
  p.operation_id = kReleaseOperation;
  p.epoch = 8;
  p.state = state;
  p.started_at = ReleasedAt();
  // The audit has the same operation id and time as the policy around it, and is attached whatever
  // `state` is.
  p.release = Boxed<ArchiveReleaseAudit>(ReleaseAudit(repo_id, repository_uuid));
  return p;
}

}  // namespace torvex::repoworker::testing
