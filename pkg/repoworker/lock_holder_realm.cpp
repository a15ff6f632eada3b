/*
 * Wraps a lock authority and clears the holder realm of an observed lock unless the holder's
 * client record in the service working copy confirms it. Single lookups and the per-repository
 * lookup both send their results through checked, which passes on errors, absent locks and the
 * other fields of an observation unchanged. The record is read again for each observation that
 * names a realm.
 */
#include "pkg/repoworker/lock_holder_realm.hpp"

#include "base/path.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

bool clientRecordNamesRealm(const std::string& service_wc, const std::string& client_id,
                            const std::string& realm_id) {
  // client_id becomes part of a file name below, so it must parse as a UUID first; a value such as
  // ../x would otherwise lead out of admin/clients.
  if (!base::IsAbsolute(service_wc) || !base::ParseUuidIdentifier(client_id)) return false;
  clientInstanceRecord record;
  // A record that is missing or cannot be decoded confirms nothing, so the answer is false rather
  // than an error.
  if (decodeJSONFile(base::JoinPath(service_wc, "admin/clients/" + client_id + ".json"), record)) {
    return false;
  }
  return record.schema == kClientInstanceRecordSchema && record.client_id == client_id &&
         record.realm_id == realm_id;
}

base::Result<std::optional<LockReleaseObservation>> HolderRealmCheckedAuthority::checked(
    base::Result<std::optional<LockReleaseObservation>> seen) const {
  if (!seen || !*seen || (*seen)->HolderRealmID.empty()) return seen;
  if (!clientRecordNamesRealm(service_wc_, (*seen)->HolderClientID, (*seen)->HolderRealmID)) {
    (*seen)->HolderRealmID.clear();
  }
  return seen;
}

base::Result<std::optional<LockReleaseObservation>> HolderRealmCheckedAuthority::InspectLock(
    const base::Context& ctx, const std::string& repo_id, const std::string& path) const {
  return checked(inner_->InspectLock(ctx, repo_id, path));
}

base::Result<RepositoryLockLookup> HolderRealmCheckedAuthority::InspectRepositoryLocks(
    const base::Context& ctx, const std::string& repo_id) const {
  base::Result<RepositoryLockLookup> inner = inner_->InspectRepositoryLocks(ctx, repo_id);
  if (!inner) return inner;
  // The returned lookup owns the inner one but keeps a bare pointer to this object, so it must not
  // outlive the authority.
  return RepositoryLockLookup(
      [this, lookup = std::move(*inner)](const std::string& path) { return checked(lookup(path)); });
}

}  // namespace torvex::repoworker
