// The realm grant record: one realm's access to another realm's repository,
// at admin/grants/<repo_id>/<recipient_realm_id>.json. Grant records are
// never deleted; revoking one rewrites it in its revoked form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kRealmGrantSchema = "torvex.realm-grant/v1";
inline constexpr std::string_view kRealmGrantStateActive = "active";
inline constexpr std::string_view kRealmGrantStateRevoked = "revoked";
inline constexpr std::string_view kPathOwnerPolicyFirstCommitter = "first_committer";

extern const base::Error ErrCanonicalRealmGrantInvalid;  // "canonical realm grant is invalid"

struct RealmGrantRecord {
  std::string schema;
  std::string repo_id;
  std::string owner_realm_id;
  std::string recipient_realm_id;
  std::string access;             // "r" or "rw" while active; empty when revoked
  std::string state;              // "active" or "revoked"
  std::string path_owner_policy;  // "first_committer" exactly for active "rw"
  // The youngest revision when "rw" was last granted anew; a present 0 is
  // written. Kept through revocation and narrowing.
  std::optional<std::int64_t> path_owner_cutoff_revision;
  std::string path_owner_repository_uuid;  // the repository's UUID at that revision
  base::Time created_at;
  base::Time updated_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RealmGrantRecord;
    return std::tuple{
        Member("schema", &R::schema),
        Member("repo_id", &R::repo_id),
        Member("owner_realm_id", &R::owner_realm_id),
        Member("recipient_realm_id", &R::recipient_realm_id),
        Member("access", &R::access, kOmitEmpty),
        Member("state", &R::state),
        Member("path_owner_policy", &R::path_owner_policy, kOmitEmpty),
        Member("path_owner_cutoff_revision", &R::path_owner_cutoff_revision, kOmitEmpty),
        Member("path_owner_repository_uuid", &R::path_owner_repository_uuid, kOmitEmpty),
        Member("created_at", &R::created_at),
        Member("updated_at", &R::updated_at)};
  }
  friend bool operator==(const RealmGrantRecord&, const RealmGrantRecord&) = default;
};

// <service_wc>/admin/grants/<repo_id>/<recipient_realm_id>.json, cleaned;
// both ids must parse as UUIDs ("realm grant repo_id must be UUID", "realm
// grant recipient_realm_id must be UUID").
base::Result<std::string> realmGrantPath(const std::string& service_wc, std::string_view repo_id,
                                         std::string_view recipient_realm_id);

// The record's rules in order; the first one broken gives the message.
base::Error validateRealmGrantRecord(const RealmGrantRecord& record);

// Every grant record below <service_wc>/admin/grants, each directory in name
// order, decoded leniently and checked with validateRealmGrantRecord (else
// ErrCanonicalRealmGrantInvalid). A missing tree, or a part of it that
// disappears during the walk, holds none; other errors are returned.
base::Result<std::vector<RealmGrantRecord>> readRealmGrantRecords(const std::string& service_wc);

// The revoked form: state "revoked", no access and no path owner policy,
// updated_at = now; everything else, the ownership boundary included, kept.
RealmGrantRecord revokedRealmGrant(RealmGrantRecord record, base::Time now);

}  // namespace torvex::repoworker
