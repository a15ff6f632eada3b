/*
 * Locates, reads, checks and revokes the grant records that give one realm access to another
 * realm's repository. Reading walks the grants directory, decodes each JSON file and validates it,
 * and the first bad record fails the whole read. Revocation works on a record in memory and leaves
 * writing it to the caller.
 */
#include "pkg/repoworker/realm_grant.hpp"

#include "base/path.hpp"
#include "base/uuid.hpp"
#include "base/files.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

const base::Error ErrCanonicalRealmGrantInvalid =
    base::Error::New("canonical realm grant is invalid");

namespace {

bool IsUUID(std::string_view text) { return base::ParseUuid(text).has_value(); }

// Goes down depth first and appends to `out`. On an error `out` may already hold some paths, so it
// is to be used only after success.
base::Error WalkGrantFiles(const std::string& dir, std::vector<std::string>& out) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  // A missing directory counts as holding no grants, which also covers a subdirectory removed
  // after its parent was listed.
  if (!entries) return entries.error().is(base::ErrNotExist) ? base::Error() : entries.error();
  for (const base::DirEntry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (e.is_dir) {
      if (base::Error err = WalkGrantFiles(path, out)) return err;
    } else if (e.name.ends_with(".json")) {
      out.push_back(path);
    }
  }
  return {};
}

}  // namespace

// Repository and recipient together name the file, so a pair has at most one grant record. Both
// ids are checked before they enter the path.
base::Result<std::string> realmGrantPath(const std::string& service_wc, std::string_view repo_id,
                                         std::string_view recipient_realm_id) {
  if (!IsUUID(repo_id)) return base::Fail(base::Error::New("realm grant repo_id must be UUID"));
  if (!IsUUID(recipient_realm_id)) {
    return base::Fail(base::Error::New("realm grant recipient_realm_id must be UUID"));
  }
  return base::CleanPath(service_wc + "/admin/grants/" + std::string(repo_id) + "/" +
                         std::string(recipient_realm_id) + ".json");
}

base::Error validateRealmGrantRecord(const RealmGrantRecord& r) {
  // A repository UUID requires a cutoff revision with it. A cutoff without a UUID passes here and
  // is merely checked for being negative below; 0 is accepted.
  if (!r.path_owner_repository_uuid.empty() &&
      (!IsUUID(r.path_owner_repository_uuid) || !r.path_owner_cutoff_revision)) {
    return base::Error::New("realm grant ownership incarnation is invalid");
  }
  if (r.path_owner_cutoff_revision && *r.path_owner_cutoff_revision < 0) {
    return base::Error::New("realm grant ownership cutoff is invalid");
  }
  if (r.schema != kRealmGrantSchema || r.created_at.is_zero() || r.updated_at.is_zero()) {
    return base::Error::New("realm grant record is invalid");
  }
  if (!IsUUID(r.repo_id) || !IsUUID(r.owner_realm_id) || !IsUUID(r.recipient_realm_id)) {
    return base::Error::New("realm grant record contains invalid UUID");
  }
  if (r.owner_realm_id == r.recipient_realm_id) {
    return base::Error::New("realm grant cannot target owner");
  }
  if (r.state == kRealmGrantStateActive) {
    if (r.access != "r" && r.access != "rw") {
      return base::Error::New("active realm grant access is invalid");
    }
    // The policy follows from the access: "rw" must carry the first-committer policy and "r" must
    // carry none, so "r" with a policy set is rejected.
    const bool want_policy = r.access == "rw";
    if (want_policy ? r.path_owner_policy != kPathOwnerPolicyFirstCommitter
                    : !r.path_owner_policy.empty()) {
      return base::Error::New("realm grant path owner policy is invalid");
    }
    return {};
  }
  // An unknown state also fails this test and ends in the error below.
  if (r.state == kRealmGrantStateRevoked && r.access.empty() && r.path_owner_policy.empty()) {
    return {};
  }
  return base::Error::New("revoked realm grant is invalid");
}

base::Result<std::vector<RealmGrantRecord>> readRealmGrantRecords(const std::string& service_wc) {
  std::vector<std::string> paths;
  if (base::Error err = WalkGrantFiles(service_wc + "/admin/grants", paths)) {
    return base::Fail(err);
  }
  std::vector<RealmGrantRecord> grants;
  for (const std::string& path : paths) {
    base::Result<std::string> text = readWholeFile(path);
    if (!text) {
      // The file was listed but is gone by the time it is read; it is treated as removed, not as
      // damage.
      if (text.error().is(base::ErrNotExist)) continue;
      return base::Fail(text.error());
    }
    RealmGrantRecord grant;
    if (base::json::Decode(*text, grant, base::json::Mode::kLenient) ||
        validateRealmGrantRecord(grant)) {
      // Stopping here keeps callers from working with a list that silently lacks a grant.
      return base::Fail(ErrCanonicalRealmGrantInvalid);
    }
    grants.push_back(std::move(grant));
  }
  return grants;
}

// Works on its own copy. Ids, created_at and the ownership UUID and cutoff are kept; access and
// policy must be emptied for the revoked state to validate, and `now` must not be zero.
RealmGrantRecord revokedRealmGrant(RealmGrantRecord record, base::Time now) {
  record.state = std::string(kRealmGrantStateRevoked);
  record.access.clear();
  record.path_owner_policy.clear();
  record.updated_at = now;
  return record;
}

}  // namespace torvex::repoworker
