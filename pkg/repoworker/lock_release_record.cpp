/*
 * Checks new lock release requests and complete records against their rules, and derives the key
 * that names a record's file. Both checks stop at the first broken rule, so their order decides
 * which message the caller gets. The store checks a request before it builds a record from it, and
 * checks a record after each load and before each save.
 */
#include "pkg/repoworker/lock_release_record.hpp"

#include "base/hash.hpp"
#include "base/uuid.hpp"
#include "pkg/control/v1/lock_release.hpp"
#include "pkg/repoworker/lock_release_path.hpp"

namespace torvex::repoworker {
namespace {

bool IsUUID(std::string_view text) { return base::ParseUuid(text).has_value(); }

base::Error NotUUID(std::string_view label) {
  return base::Errorf("lock release {} must be UUID", label);
}

const base::Error ErrRequesterIsHolder =
    base::Error::New("lock release requester cannot be the holder");

}  // namespace

const base::Error ErrLockReleaseNotFound = base::Error::New("lock release request not found");
const base::Error ErrLockReleaseForbidden =
    base::Error::New("lock release request actor is not the holder");
const base::Error ErrLockReleaseTerminal = base::Error::New("lock release request is terminal");
const base::Error ErrLockReleaseInvalidState =
    base::Error::New("invalid lock release request transition");

base::Error validateLockReleaseRequest(const LockReleaseRequest& in) {
  if (!IsUUID(in.RepoID)) return NotUUID("repository ID");
  if (!IsUUID(in.RequesterClientID)) return NotUUID("requester client ID");
  if (!IsUUID(in.RequesterRealmID)) return NotUUID("requester realm ID");
  if (!IsUUID(in.HolderClientID)) return NotUUID("holder client ID");
  // The holder's realm is the one id that may be absent: empty passes, but any other text must
  // parse as a UUID.
  if (!in.HolderRealmID.empty() && !IsUUID(in.HolderRealmID)) return NotUUID("holder realm ID");
  if (in.RequesterClientID == in.HolderClientID) return ErrRequesterIsHolder;
  if (base::Error err = validateLockReleasePath(in.Path)) return err;
  return validateObservedLockID(in.ObservedLockID);
}

base::Error LockReleaseRecord::Validate() const {
  if (schema != kLockReleaseSchema) {
    return base::Error::New("invalid lock release request schema");
  }
  if (!IsUUID(request_id)) return NotUUID("request ID");
  if (!IsUUID(repo_id)) return NotUUID("repository ID");
  if (!IsUUID(requester_client_id)) return NotUUID("requester client ID");
  if (!IsUUID(requester_realm_id)) return NotUUID("requester realm ID");
  if (!IsUUID(holder_client_id)) return NotUUID("holder client ID");
  if (!holder_realm_id.empty() && !IsUUID(holder_realm_id)) return NotUUID("holder realm ID");
  if (requester_client_id == holder_client_id) return ErrRequesterIsHolder;
  if (base::Error err = validateLockReleasePath(path)) return err;
  if (base::Error err = validateObservedLockID(observed_lock_id)) return err;
  if (!control::v1::validLockReleaseState(state)) {
    return base::Error::New("invalid lock release request state");
  }
  // A fresh record has updated_at equal to created_at, which passes, but expires_at must be
  // strictly later: created 12:00 and expiring 15:00 is valid, expiring 12:00 is not.
  if (created_at.is_zero() || updated_at < created_at || expires_at <= created_at) {
    return base::Error::New("invalid lock release request timestamps");
  }
  return {};
}

std::string lockReleaseKey(std::string_view repo_id, std::string_view observed_lock_id,
                           std::string_view requester_client_id) {
  std::string material;
  material.reserve(repo_id.size() + observed_lock_id.size() + requester_client_id.size() + 2);
  // The NUL bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would hash
  // alike. They are the 2 extra bytes reserved above. The path is not in the key.
  material.append(repo_id).push_back('\0');
  material.append(observed_lock_id).push_back('\0');
  material.append(requester_client_id);
  return base::Sha256Hex(material);
}

}  // namespace torvex::repoworker
