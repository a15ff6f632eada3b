// Payloads and success payloads of the realm tickets: grants, directory
// visibility, branding, alias, owner labels and realm removal. Their checks
// are the RealmTicketRules() of rules.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/control/v1/values.hpp"
#include "pkg/realmbranding/branding.hpp"

namespace torvex::control::v1 {

// These values travel in the JSON and are compared exactly, case included, so changing one changes
// the wire format.
inline constexpr std::string_view kAccessRead = "r";
inline constexpr std::string_view kAccessReadWrite = "rw";
inline constexpr std::string_view kGrantActive = "active";
// A recipient without a grant has no constant of its own; its state is the empty string.
inline constexpr std::string_view kGrantRevoked = "revoked";
inline constexpr std::string_view kVisibilityHidden = "hidden";
inline constexpr std::string_view kVisibilityListed = "listed";
// The one state RemoveConfirmResultCheck accepts.
inline constexpr std::string_view kRemovalCompleted = "completed";

// Inclusive: a list of exactly 1024 recipients still passes.
inline constexpr std::size_t kMaxGrantRecipients = 1024;
// Bounds both the ids in a RESOLVE_OWNER_LABELS request and the labels in its result, so changing
// it moves both limits.
inline constexpr std::size_t kMaxOwnerIds = 128;

// Body of GRANT_ACCESS. All three fields are required in effect: one left out decodes as empty and
// then fails its UUID or access rule.
struct GrantAccessPayload {
  std::string repo_id;
  std::string recipient_realm_id;
  // Either kAccessRead or kAccessReadWrite.
  std::string access;

  // Pairs each JSON key with the member it fills, for base/json.hpp to use. A key not listed here
  // is refused in decoding as an unknown field, so a new member has to be added to this tuple
  // before it can travel. The same holds for the other structs below.
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &GrantAccessPayload::repo_id),
                      Member("recipient_realm_id", &GrantAccessPayload::recipient_realm_id),
                      Member("access", &GrantAccessPayload::access)};
  }
  // Defaulted, so a new member joins the comparison without a change here, unlike json_members().
  friend bool operator==(const GrantAccessPayload&, const GrantAccessPayload&) = default;
};

// Deliberately narrower than GrantAccessPayload: revoking takes the whole grant away, so there is
// no access to name and a body that has one is refused.
struct RevokeAccessPayload {
  std::string repo_id;
  std::string recipient_realm_id;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &RevokeAccessPayload::repo_id),
                      Member("recipient_realm_id", &RevokeAccessPayload::recipient_realm_id)};
  }
  friend bool operator==(const RevokeAccessPayload&, const RevokeAccessPayload&) = default;
};

// The answer to GRANT_ACCESS and REVOKE_ACCESS.
struct RealmGrantResult {
  std::string repo_id;
  std::string recipient_realm_id;
  std::string access;  // empty after a revocation
  // Tells the two answers apart: GRANT_ACCESS must report kGrantActive and REVOKE_ACCESS
  // kGrantRevoked.
  std::string state;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    // Only access carries kOmitEmpty, so a revocation is written without that key while its state
    // is still sent.
    return std::tuple{Member("repo_id", &RealmGrantResult::repo_id),
                      Member("recipient_realm_id", &RealmGrantResult::recipient_realm_id),
                      Member("access", &RealmGrantResult::access, kOmitEmpty),
                      Member("state", &RealmGrantResult::state)};
  }
  friend bool operator==(const RealmGrantResult&, const RealmGrantResult&) = default;
};

struct ListGrantRecipientsPayload {
  std::string repo_id;  // optional

  static auto json_members() {
    return std::tuple{base::json::Member("repo_id", &ListGrantRecipientsPayload::repo_id,
                                         base::json::kOmitEmpty)};
  }
  friend bool operator==(const ListGrantRecipientsPayload&,
                         const ListGrantRecipientsPayload&) = default;
};

// One realm in the list, with or without a grant. State and access must agree: {"", ""},
// {"active", "r" or "rw"} and {"revoked", ""} are the accepted pairs.
struct GrantRecipient {
  std::string realm_id;
  // Must satisfy the alias rule even when the realm has no grant.
  std::string alias;
  std::string access;  // set for an active grant only
  std::string state;   // empty for a realm without a grant

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    // With both optional fields empty, an ungranted realm is written as just realm_id and alias.
    return std::tuple{Member("realm_id", &GrantRecipient::realm_id),
                      Member("alias", &GrantRecipient::alias),
                      Member("access", &GrantRecipient::access, kOmitEmpty),
                      Member("state", &GrantRecipient::state, kOmitEmpty)};
  }
  friend bool operator==(const GrantRecipient&, const GrantRecipient&) = default;
};

struct ListGrantRecipientsResult {
  // May be empty, holds at most kMaxGrantRecipients entries and may not name a realm_id twice.
  // Aliases may repeat.
  std::vector<GrantRecipient> recipients;

  static auto json_members() {
    return std::tuple{base::json::Member("recipients", &ListGrantRecipientsResult::recipients)};
  }
  friend bool operator==(const ListGrantRecipientsResult&,
                         const ListGrantRecipientsResult&) = default;
};

// Serves as request and result alike through the alias below, so a member added for one direction
// appears in both.
struct SetRealmDirectoryVisibilityPayload {
  std::string visibility;

  static auto json_members() {
    return std::tuple{
        base::json::Member("visibility", &SetRealmDirectoryVisibilityPayload::visibility)};
  }
  friend bool operator==(const SetRealmDirectoryVisibilityPayload&,
                         const SetRealmDirectoryVisibilityPayload&) = default;
};
using SetRealmDirectoryVisibilityResult = SetRealmDirectoryVisibilityPayload;

using GetRealmPublicBrandingPayload = EmptyPayload;

// Both ways the branding travels in its normalised form only.
struct RealmPublicBrandingPayload {
  // Must equal its own normalised form. An empty object does not, because normalisation adds the
  // default colour.
  realmbranding::Branding branding;

  static auto json_members() {
    return std::tuple{base::json::Member("branding", &RealmPublicBrandingPayload::branding)};
  }
  friend bool operator==(const RealmPublicBrandingPayload&,
                         const RealmPublicBrandingPayload&) = default;
};
using RealmPublicBrandingResult = RealmPublicBrandingPayload;

// The alias need not be in normalised form.
struct ClaimRealmAliasPayload {
  // Capitals are allowed, but the length must be 3 to 32 characters and both ends must be a letter
  // or digit.
  std::string alias;

  static auto json_members() {
    return std::tuple{base::json::Member("alias", &ClaimRealmAliasPayload::alias)};
  }
  friend bool operator==(const ClaimRealmAliasPayload&, const ClaimRealmAliasPayload&) = default;
};
using ClaimRealmAliasResult = ClaimRealmAliasPayload;

struct ResolveOwnerLabelsPayload {
  // Needs 1 to kMaxOwnerIds UUIDs without repeats.
  std::vector<std::string> owner_ids;

  static auto json_members() {
    return std::tuple{base::json::Member("owner_ids", &ResolveOwnerLabelsPayload::owner_ids)};
  }
  friend bool operator==(const ResolveOwnerLabelsPayload&,
                         const ResolveOwnerLabelsPayload&) = default;
};

// Owner id to the owner's label; owners without a label are left out.
struct ResolveOwnerLabelsResult {
  // Keys must be UUIDs and labels must satisfy the alias rule. An empty map is a valid answer.
  std::map<std::string, std::string> labels;

  static auto json_members() {
    return std::tuple{base::json::Member("labels", &ResolveOwnerLabelsResult::labels)};
  }
  friend bool operator==(const ResolveOwnerLabelsResult&,
                         const ResolveOwnerLabelsResult&) = default;
};

struct RealmRemoveRequestPayload {
  std::string notification_email;
  // Stays false when the key is missing from the JSON.
  bool erasure_requested = false;
  // Required with or without erasure; it must be a single Ed25519 public key without a comment.
  std::string recovery_public_key;

  static auto json_members() {
    using base::json::Member;
    using P = RealmRemoveRequestPayload;
    return std::tuple{Member("notification_email", &P::notification_email),
                      Member("erasure_requested", &P::erasure_requested),
                      Member("recovery_public_key", &P::recovery_public_key)};
  }
  friend bool operator==(const RealmRemoveRequestPayload&,
                         const RealmRemoveRequestPayload&) = default;
};

struct RealmRemoveRequestResult {
  std::string expires_at;  // RFC 3339
  // The counts are signed so that a negative number can be decoded and then refused with the
  // message about counts. Zero is valid.
  std::int64_t active_client_count = 0;
  std::int64_t owned_repository_count = 0;
  std::int64_t foreign_grant_count = 0;
  std::string admin_contact;

  static auto json_members() {
    using base::json::Member;
    using R = RealmRemoveRequestResult;
    // Nothing is marked kOmitEmpty, so a count of zero is written out and not left for the reader
    // to infer.
    return std::tuple{Member("expires_at", &R::expires_at),
                      Member("active_client_count", &R::active_client_count),
                      Member("owned_repository_count", &R::owned_repository_count),
                      Member("foreign_grant_count", &R::foreign_grant_count),
                      Member("admin_contact", &R::admin_contact)};
  }
  friend bool operator==(const RealmRemoveRequestResult&,
                         const RealmRemoveRequestResult&) = default;
};

struct RealmRemoveConfirmPayload {
  // Surrounding spaces are accepted, but lower-case letters are not: " ABCDEFGH2345 " passes and
  // "abcdefgh2345" fails.
  std::string otp;

  static auto json_members() {
    return std::tuple{base::json::Member("otp", &RealmRemoveConfirmPayload::otp)};
  }
  friend bool operator==(const RealmRemoveConfirmPayload&,
                         const RealmRemoveConfirmPayload&) = default;
};

struct RealmRemoveConfirmResult {
  std::string state;
  // Its operation_id must be the same text as the operation_id of the Result that carries it.
  RealmRecoveryManifest manifest;
  std::string admin_contact;
  bool erasure_requested = false;
  // Left out of the JSON when zero, so a reader cannot tell zero from a missing value.
  std::int64_t erasure_max_days = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RealmRemoveConfirmResult;
    return std::tuple{Member("state", &R::state), Member("manifest", &R::manifest),
                      Member("admin_contact", &R::admin_contact),
                      Member("erasure_requested", &R::erasure_requested),
                      Member("erasure_max_days", &R::erasure_max_days, kOmitEmpty)};
  }
  friend bool operator==(const RealmRemoveConfirmResult&,
                         const RealmRemoveConfirmResult&) = default;
};

}  // namespace torvex::control::v1
