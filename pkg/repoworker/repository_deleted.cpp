/*
 * Answers from at most two JSON records in the service working copy. The repository record must
 * say deleted; then its owner matches at once, or the realm's own grant record decides. A record
 * that can't be located, read or decoded ends the check with false.
 */
#include "pkg/repoworker/repository_deleted.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace {
// Far above any record the service working copy holds.
constexpr std::size_t kMaxRecordBytes = 1048576;

// The record is meaningful just when this returns true; checking its fields is left to the caller.
template <class T>
bool readPlain(const std::string& path, T& record) {
  // Versioned service records carry the working copy's own modes.
  base::Result<std::string> text =
      base::ReadRecordFile(path, kMaxRecordBytes, base::RecordReadOptions{077});
  if (!text) return false;
  return !base::json::Decode(*text, record, base::json::Mode::kLenient);
}
}  // namespace

bool RepositoryDeletedForRealm(const std::string& service_wc, std::string_view repo_id,
                               std::string_view realm_id) {
  if (!base::ParseUuid(repo_id) || !base::ParseUuid(realm_id)) return false;
  base::Result<std::string> path = repositoryRecordPath(service_wc, repo_id);
  if (!path) return false;
  repositoryRecord repo;
  if (!readPlain(*path, repo)) return false;
  if (repo.schema != kRepositoryRecordSchema || repo.repo_id != repo_id || repo.state != "deleted") {
    return false;
  }
  if (repo.owner_realm_id == realm_id) return true;
  base::Result<std::string> grant_path = realmGrantPath(service_wc, repo_id, realm_id);
  if (!grant_path) return false;
  RealmGrantRecord grant;
  if (!readPlain(*grant_path, grant) || validateRealmGrantRecord(grant)) return false;
  // The grant must also name the repository's recorded owner, so one issued under a different
  // owner doesn't count.
  return grant.repo_id == repo_id && grant.recipient_realm_id == realm_id &&
         grant.owner_realm_id == repo.owner_realm_id;
}

}  // namespace torvex::repoworker
