/*
 * Decides whether a session may act on a repository path and releases the lock a client wants
 * replaced. The request's shape is checked first, then the session's rights against the records in
 * the service working copy, then the live lock and its comment. Records are read on each call, so
 * a change of state takes effect at the next request. A renewal must match the client and passport
 * that hold the lock, whereas a migration rests on which realm owns the path.
 */
#include "pkg/repoworker/passport_client.hpp"

#include <algorithm>

#include "base/uuid.hpp"
#include "pkg/passport/metadata.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/lock_release_path.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

const base::Error ErrPassportReplacementDenied =
    base::Error::New("passport replacement is not authorized");
const base::Error ErrPassportReplacementStale =
    base::Error::New("passport replacement token is no longer current");

namespace {

// A missing or unreadable record counts as inactive. The record must also name the realm it was
// looked up by, so a file under the wrong name does not pass.
bool activeRealm(const std::string& service_wc, const std::string& realm_id) {
  base::Result<std::string> path = realmRecordPath(service_wc, realm_id);
  if (!path) return false;
  base::Result<realmRecord> realm = readRealmRecord(*path);
  return realm && realm->schema == kRealmRecordSchema && realm->realm_id == realm_id &&
         realm->state == "active";
}

// Access words other than "r" and "rw" allow nothing; "r" passes when `write` is false and fails
// when it is true.
bool accessAllows(std::string_view access, bool write) {
  return access == "rw" || (!write && access == "r");
}

}  // namespace

base::Time PassportReplacementAuthority::now() const {
  return (Now ? Now() : base::Clock::SystemNow());
}

base::Result<passportClientIdentity> PassportReplacementAuthority::client(
    const std::string& client_id) const {
  // The id must pass the UUID check before it becomes part of a file name below.
  if (!ServiceWC.starts_with("/") || !base::ParseUuidIdentifier(client_id)) {
    return tl::unexpected(ErrPassportReplacementDenied);
  }
  clientInstanceRecord record;
  if (base::Error err =
          decodeJSONFile(ServiceWC + "/admin/clients/" + client_id + ".json", record)) {
    return tl::unexpected(err);
  }
  // Revoked clients are returned along with their state, so a caller that needs an active one must
  // check it. authorizePassportCleanup does; a migration in Prepare accepts a revoked lock holder.
  if (record.schema != kClientInstanceRecordSchema || record.client_id != client_id ||
      (record.state != "active" && record.state != "revoked") ||
      !base::ParseUuid(record.realm_id)) {
    return tl::unexpected(ErrPassportReplacementDenied);
  }
  return passportClientIdentity{record.schema, record.client_id, record.realm_id, record.state};
}

base::Error PassportReplacementAuthority::authorizePassportCleanup(const Session& session) const {
  if (!ServiceWC.starts_with("/")) return ErrPassportReplacementDenied;
  base::Result<passportClientIdentity> id = client(session.ClientID);
  if (!id || id->state != "active" || id->realm_id != session.RealmID ||
      !activeRealm(ServiceWC, session.RealmID)) {
    return ErrPassportReplacementDenied;
  }
  return {};
}

base::Error PassportReplacementAuthority::authorizeAccess(const Session& session, bool write,
                                                          const std::string& repo_id) const {
  // The session's list is only the first gate. The service records below must agree, so a listed
  // repository whose grant is no longer active is still refused.
  const bool listed = std::any_of(
      session.Repositories.begin(), session.Repositories.end(),
      [&](const clientview::Repository& r) {
        return r.repo_id == repo_id && r.state == "active" && accessAllows(r.access, write);
      });
  if (!listed) return ErrPassportReplacementDenied;
  if (authorizePassportCleanup(session)) return ErrPassportReplacementDenied;

  ServicePublisher publisher;
  publisher.ServiceWC = ServiceWC;
  base::Result<repositoryRecord> repo = publisher.loadActiveRepository(repo_id);
  if (!repo) return ErrPassportReplacementDenied;
  // Comes before the ownership test, so the owning realm cannot write to a protected archive
  // either.
  if (write && repo->archiveProtected()) return ErrArchiveReadOnly;
  if (repo->owner_realm_id == session.RealmID) return {};

  // From here on the session belongs to another realm. The owner must be active too, so its grants
  // stop counting once it is not.
  if (!base::ParseUuid(repo->owner_realm_id) || !activeRealm(ServiceWC, repo->owner_realm_id)) {
    return ErrPassportReplacementDenied;
  }
  base::Result<std::string> grant_path = realmGrantPath(ServiceWC, repo_id, session.RealmID);
  if (!grant_path) return ErrPassportReplacementDenied;
  RealmGrantRecord grant;
  // The grant must name the repository's present owner: one given by an earlier owner no longer
  // counts after the repository changes hands.
  if (decodeJSONFile(*grant_path, grant) || validateRealmGrantRecord(grant) ||
      grant.repo_id != repo_id || grant.owner_realm_id != repo->owner_realm_id ||
      grant.recipient_realm_id != session.RealmID || grant.state != kRealmGrantStateActive ||
      !accessAllows(grant.access, write)) {
    return ErrPassportReplacementDenied;
  }
  return {};
}

base::Error PassportReplacementAuthority::Prepare(
    const base::Context& ctx, const Session& session,
    const control::v1::PreparePassportReplacementPayload& p) const {
  if (base::Error err = ctx.err()) return err;
  if (p.mode != "renew" && p.mode != "migrate") return ErrPassportReplacementDenied;
  // Called for its checks alone; the directory is not used.
  if (base::Result<std::string> dir = Locks.repositoryPath(p.repo_id, p.path); !dir) {
    return dir.error();
  }
  if (base::Error err = validateObservedLockID(p.observed_lock_id)) return err;
  if (!base::ParseUuid(p.passport_id) || !base::ParseUuid(p.instance_uid) ||
      !base::ParseUuid(session.ClientID) || !base::ParseUuid(session.RealmID)) {
    return ErrPassportReplacementDenied;
  }
  if (base::Error err = authorizeAccess(session, true, p.repo_id)) return err;

  base::Result<std::optional<svnAdminLock>> lock = Locks.inspectSVNLock(ctx, p.repo_id, p.path);
  if (!lock) return lock.error();
  // A lock that is gone or has another token is stale, not denied: the client looked at an earlier
  // lock.
  if (!*lock || (*lock)->Token != p.observed_lock_id) return ErrPassportReplacementStale;
  auto [held, found] = passport::ParseComment((*lock)->Comment);
  if (!found || !passport::HasParseableIdentity(held) || !passport::HasConsistentLifetime(held)) {
    return ErrPassportReplacementDenied;
  }

  if (p.mode == "renew") {
    const base::Time t = now();
    // Only the client holding the lock may renew, for the same passport and instance, and strictly
    // before both expiries; at the very moment of expiry it is refused.
    if ((*lock)->Owner != session.ClientID || held.passport_id != p.passport_id ||
        held.instance_uid != p.instance_uid || !(t < held.expires_at.utc) ||
        !(t < held.hard_expires_at.utc)) {
      return ErrPassportReplacementDenied;
    }
  } else {
    if (!PathOwners) return ErrPathOwnerUnavailable;
    base::Result<std::string> owner = PathOwners->PathOwner(ctx, p.repo_id, p.path);
    if (!owner) return owner.error();
    if (owner->empty()) return ErrPathOwnerUnavailable;
    if (*owner != session.RealmID) return ErrPassportReplacementDenied;
    // The lock may be held by a different client, as long as its record names the session's realm.
    base::Result<passportClientIdentity> holder = client((*lock)->Owner);
    if (!holder || holder->realm_id != session.RealmID) return ErrPassportReplacementDenied;
  }

  if (base::Error err = ctx.err()) return err;
  // The owner and token from the inspection go along, tying the release to the lock that was
  // checked.
  return Locks.unlockIfCurrent(ctx, p.repo_id, p.path, (*lock)->Owner, p.observed_lock_id);
}

}  // namespace torvex::repoworker
