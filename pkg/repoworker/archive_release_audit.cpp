/*
 * Guards repository writes from the side of the service working copy. The gate loads the
 * repository's record, validates its archive policy and, when the policy embeds a release audit,
 * compares that audit with a separate file whose path follows from the repository id and epoch.
 * The state is judged after these checks, so an inconsistent policy gives its own error instead of
 * the read-only answer.
 */
#include "pkg/repoworker/archive_release_audit.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

base::Result<std::string> canonicalArchiveReleasePath(const std::string& root,
                                                      std::string_view repo_id,
                                                      std::uint64_t epoch) {
  if (root.empty() || root.front() != '/') {
    return base::Fail(base::Error::New("archive audit requires absolute authority working copy"));
  }
  // The record path itself is not used. An id for which it cannot be formed gets no audit path
  // either.
  base::Result<std::string> record = repositoryRecordPath(root, repo_id);
  if (!record) return base::Fail(record.error());
  return fmt::format("{}/admin/repository-policy-audit/{}/{:020d}-release.json", root, repo_id,
                     epoch);
}

base::Result<ArchiveReleaseAudit> readCanonicalArchiveRelease(const std::string& path) {
  base::Result<std::string> text = readBoundedArchiveFile(
      path, kMaxCanonicalReleaseBytes, base::Error::New("unsafe canonical archive audit file"));
  if (!text) return base::Fail(text.error());
  ArchiveReleaseAudit audit;
  if (base::Error err = decodeArchiveRecord(
          *text, audit, base::json::Mode::kStrict,
          base::Error::New("trailing canonical archive audit data"))) {
    return base::Fail(err);
  }
  return audit;
}

base::Error verifyCanonicalArchiveRelease(const std::string& root, std::string_view repo_id,
                                          const ArchiveReleaseAudit& audit) {
  if (audit.repo_id != repo_id) {
    return base::Error::New("canonical archive audit belongs to another repository");
  }
  // A release is filed under the epoch after the archived one: a previous policy of epoch 7 leads
  // to 00000000000000000008-release.json.
  base::Result<std::string> path =
      canonicalArchiveReleasePath(root, repo_id, audit.previous.epoch + 1);
  if (!path) return path.error();
  base::Result<ArchiveReleaseAudit> stored = readCanonicalArchiveRelease(*path);
  if (!stored) return stored.error();
  if (!(*stored == audit)) {
    return base::Error::New("canonical archive audit is missing or inconsistent");
  }
  return {};
}

base::Error validateRepositoryArchive(const std::string& service_wc,
                                      const repositoryRecord& record) {
  // A record without a policy was not archived and passes.
  if (!record.archive_policy) return {};
  // Validation comes first, so the file comparison works on an audit that already fits its policy.
  if (base::Error err = record.archive_policy->validate()) return err;
  if (record.archive_policy->release.has_value()) {
    return verifyCanonicalArchiveRelease(service_wc, record.repo_id,
                                         *record.archive_policy->release);
  }
  return {};
}

base::Error CheckCanonicalRepositoryWrite(const std::string& service_wc,
                                          std::string_view repo_id) {
  if (service_wc.empty() || service_wc.front() != '/') {
    return base::Error::New("canonical archive authority requires an absolute working copy");
  }
  base::Result<std::string> path = repositoryRecordPath(service_wc, repo_id);
  if (!path) return path.error();
  const base::Error invalid = base::Error::New("canonical repository authority is invalid");
  base::Result<repositoryRecord> read = readRepositoryRecord(*path, invalid);
  if (!read) return read.error();
  const repositoryRecord& record = *read;
  // The content has to name the repository that was asked for, whatever path it was read from.
  if (record.schema != kRepositoryRecordSchema || record.repo_id != repo_id) return invalid;
  if (base::Error err = validateRepositoryArchive(service_wc, record)) return err;
  // A policy in state releasing is still refused, even with a valid audit.
  if (!record.archive_policy || record.archive_policy->state == kArchiveStateReleased) return {};
  // Argument 0 is the state and 1 the wrapped error, so freezing gives the sentinel's text
  // followed by " (policy=freezing)".
  return base::Wrapf(ErrArchiveReadOnly, "{1} (policy={0})", record.archive_policy->state);
}

}  // namespace torvex::repoworker
