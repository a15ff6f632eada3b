/*
 * Finds repository creations that did not end in a healthy repository and judges whether they can
 * be pruned. The scan takes the record files in turn and combines the decoded record with the
 * file's age, the repository directories on disk, the canonical record and, where it matters, the
 * youngest revision. It changes nothing on disk. The lookups it uses can also be called on their
 * own, and they return errors rather than guesses, so that doubt ends the scan instead of marking
 * something prunable.
 */
#include "internal/servertool/backend_records.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::servertool {

namespace {

// Records in these two stages are judged together with the canonical record; "allocated" and
// "rolled_back" are judged by the directories alone.
constexpr std::string_view kPublished = "published";
constexpr std::string_view kPrunePending = "prune_pending";

// The whole text must be one non-negative number. "12" gives 12; "12 x" is refused for its rest,
// "-1" for its sign, and a number too large for 64 bits through ec.
base::Result<std::int64_t> parseRevision(std::string_view text) {
  std::int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return base::Fail(base::Error::New("svnlook returned invalid youngest revision"));
  }
  return value;
}

// Uses lstat, so a link gives its own time and not its target's.
base::Result<base::Time> modificationTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + path, errno));
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

base::Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Other failures stay errors: a path that runs through a plain file gives ENOTDIR, and a
  // directory that may not be searched gives EACCES. Neither proves absence.
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("lstat " + path, errno));
}

base::Result<std::string> readCanonicalRepositoryState(const std::string& service_wc,
                                                       const std::string& repo_id,
                                                       const std::string& realm_id) {
  // With no working copy there can be no record, so this reports the same error as a missing file,
  // which the scan accepts.
  if (service_wc.empty()) return base::Fail(base::ErrNotExist);
  const base::Error conflict =
      base::Error::New("canonical repository record conflicts with backend");
  base::Result<repoworker::repositoryRecord> record = repoworker::readRepositoryRecord(
      base::JoinPath(service_wc, "admin/repositories/" + repo_id + ".json"), conflict);
  if (!record) return base::Fail(record.error());
  // The file name alone proves nothing: schema, id and owner inside must agree too. A mismatch
  // gives the conflict error, which ends the scan, unlike absence.
  if (record->schema != repoworker::kRepositoryRecordSchema || record->repo_id != repo_id ||
      record->owner_realm_id != realm_id) {
    return base::Fail(conflict);
  }
  return record->state;
}

base::Result<std::int64_t> readYoungestRevision(const base::Context& ctx,
                                                const std::string& svnlook,
                                                const std::string& repository) {
  if (!base::IsAbsolute(svnlook)) {
    return base::Fail(base::Error::New("svnlook path must be absolute"));
  }
  activation::ExecRunner runner;
  activation::CommandOutput out = runner.Output(ctx, svnlook, {"youngest", repository});
  // A view into out.output, which must outlive it. The trim is needed because svnlook ends its
  // answer with a newline, which parseRevision would refuse.
  const std::string_view trimmed = base::TrimSpace(out.output);
  if (out.error) {
    return base::Fail(base::Wrapf(out.error, "svnlook youngest: {}: {}", std::string(trimmed)));
  }
  return parseRevision(trimmed);
}

base::Result<std::vector<backendRecordReport>> scanBackendRecords(
    const base::Context& ctx, const std::string& results_root, const std::string& repositories_root,
    const std::string& service_wc, const std::string& svnlook, const std::string& realm_filter,
    base::Time now) {
  std::vector<backendRecordReport> reports;
  const std::string dir = base::JoinPath(results_root, "backend");
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // No backend directory means no creation records yet, so the report is empty.
    if (entries.error().is(base::ErrNotExist)) return reports;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || entry.name.starts_with("delete-") || !entry.name.ends_with(".json")) {
      continue;
    }
    // Drops the five characters of ".json"; names whose rest is not a UUID are passed over.
    const std::string operation_id = entry.name.substr(0, entry.name.size() - 5);
    if (!base::ParseUuid(operation_id)) continue;
    const std::string path = dir + "/" + entry.name;
    base::Result<base::Time> modified = modificationTime(path);
    if (!modified) return base::Fail(modified.error());
    base::Result<std::string> text = repoworker::readWholeFile(path);
    if (!text) return base::Fail(text.error());
    repoworker::CreationRecord record;
    if (base::Error e = repoworker::DecodeCreationRecord(*text, record)) {
      return base::Fail(base::Wrapf(e, "decode backend record {}: {}", entry.name));
    }
    // The order of checks decides what ends the scan. A record that cannot be decoded stops it for
    // any realm, since its realm is not known yet, but a bad repo_id stops it only if the record
    // passed the realm filter.
    if (record.operation_id != operation_id) continue;
    if (!realm_filter.empty() && record.realm_id != realm_filter) continue;
    // The id becomes part of paths below, so it has to be a UUID before it is used.
    if (!base::ParseUuid(record.repo_id)) {
      return base::Fail(base::Errorf("backend record {} has invalid repo_id", entry.name));
    }
    backendRecordReport report;
    report.operation_id = record.operation_id;
    report.realm_id = record.realm_id;
    report.repo_id = record.repo_id;
    report.name = record.name;
    report.stage = record.stage;
    report.purpose = record.purpose;
    // Measured from the file's last modification and cut to whole seconds: 90.7 seconds gives 90.
    // A file time ahead of now gives a negative age.
    report.age_seconds = static_cast<std::int64_t>(now.sub(*modified) / std::chrono::seconds(1));
    report.path = path;
    bool final_present = false;
    bool staging_present = false;
    if (!repositories_root.empty()) {
      base::Result<bool> final_dir = pathExists(base::JoinPath(repositories_root, record.repo_id));
      if (!final_dir) return base::Fail(final_dir.error());
      base::Result<bool> staging =
          pathExists(base::JoinPath(repositories_root, ".creating-" + operation_id));
      // The staging directory is named after the operation, the final one after the repository, so
      // both can exist at once.
      if (!staging) return base::Fail(staging.error());
      final_present = *final_dir;
      staging_present = *staging;
    }
    report.fsfs_present = final_present || staging_present;
    // A first verdict: an "allocated" record with no directory is prunable, one with a staging
    // directory is not. For the two stages below it is replaced; other stages stay not prunable.
    report.prunable =
        !report.fsfs_present && (record.stage == "allocated" || record.stage == "rolled_back");
    if (record.stage == kPublished || record.stage == kPrunePending) {
      base::Result<std::string> read =
          readCanonicalRepositoryState(service_wc, record.repo_id, record.realm_id);
      // A missing canonical record becomes an empty state. That matches no case below, so such a
      // record is reported but not prunable.
      if (!read && !read.error().is(base::ErrNotExist)) return base::Fail(read.error());
      const std::string state = read ? *read : std::string();
      report.canonical_state = state;
      // The healthy case, left out of the report. A leftover staging directory is enough to keep
      // the record in it.
      if (record.stage == kPublished && state == "active" && final_present && !staging_present) {
        continue;
      }
      // The canonical state must show that the repository never became active or was already
      // deleted. A "published" record with state "deleted" does not qualify, but a "prune_pending"
      // one does.
      const bool empty_candidate =
          (record.stage == kPublished && state == "initializing") ||
          (record.stage == kPrunePending && (state == "initializing" || state == "deleted"));
      // svnlook runs only where its answer can change the verdict.
      if (empty_candidate && final_present && !staging_present) {
        base::Result<std::int64_t> youngest =
            readYoungestRevision(ctx, svnlook, base::JoinPath(repositories_root, record.repo_id));
        if (!youngest) {
          return base::Fail(
              base::Wrapf(youngest.error(), "inspect repository {}: {}", record.repo_id));
        }
        report.youngest_revision = *youngest;
      }
      // For a candidate without a staging directory, a missing final directory or revision 0
      // allows pruning. Revision 3 means something was committed, so it is kept. An unset revision
      // does not compare equal to 0.
      report.prunable =
          empty_candidate && !staging_present && (!final_present || report.youngest_revision == 0);
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace torvex::servertool
