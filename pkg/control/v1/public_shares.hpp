// Public share tickets: listing, creating, updating, revoking and deleting
// the shares of a repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {

// Largest number of shares a list result may hold. The bound is inclusive: 1024 entries pass and
// 1025 are refused as too large.
inline constexpr std::size_t kMaxListedPublicShares = 1024;

// A create or update result has to say active, a revoke result revoked and a delete result
// deleted. A listed share may not be in the deleted state. The spelling is compared exactly, so
// "Active" is refused.
inline constexpr std::string_view kShareActive = "active";
inline constexpr std::string_view kShareRevoked = "revoked";
inline constexpr std::string_view kShareDeleted = "deleted";

// Payload of LIST_PUBLIC_SHARES.
struct ListPublicSharesPayload {
  bool include_invitations = false;
  // Must parse as a UUID, but capitals are accepted here, unlike in a create payload, which wants
  // the canonical form. A missing id stays an empty string and fails with length 0.
  std::string repo_id;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = ListPublicSharesPayload;
    // The tuple's order is the order of the members in the JSON, so moving an entry changes the
    // bytes written. A false flag is left out, while an empty repo_id is still written as "".
    return std::tuple{Member("include_invitations", &P::include_invitations, kOmitEmpty),
                      Member("repo_id", &P::repo_id)};
  }
  friend bool operator==(const ListPublicSharesPayload&, const ListPublicSharesPayload&) = default;
};

// One share as the share service lists it.
struct PublicShareSummary {
  std::string invitation_message;
  std::string public_url;
  std::string channel_id;
  std::string repo_id;
  std::string alias;
  std::string slug;
  std::string state;  // "active" or "revoked"
  std::string source_root;
  std::vector<std::string> recipients;
  // A flag with no verifier beside it, which is why a closed share that sets it still passes the
  // summary check.
  bool password_protected = false;
  // Optional so that absent differs from zero: an absent value is left out of the JSON, whereas 0
  // is refused because the value must be at least 1.
  std::optional<std::int64_t> do_not_follow;
  std::vector<PublicShareObject> object_map;
  std::string updated_at;  // RFC 3339

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = PublicShareSummary;
    // The JSON name of do_not_follow is spelled with hyphens. object_map has no omit option, so an
    // empty one is written as [], whereas a declaration writes null for it.
    return std::tuple{Member("invitation_message", &S::invitation_message, kOmitEmpty),
                      Member("public_url", &S::public_url, kOmitEmpty),
                      Member("channel_id", &S::channel_id),
                      Member("repo_id", &S::repo_id),
                      Member("alias", &S::alias),
                      Member("slug", &S::slug),
                      Member("state", &S::state),
                      Member("source_root", &S::source_root),
                      Member("recipients", &S::recipients, kOmitEmpty),
                      Member("password_protected", &S::password_protected, kOmitEmpty),
                      Member("do-not-follow", &S::do_not_follow, kOmitEmpty),
                      Member("object_map", &S::object_map),
                      Member("updated_at", &S::updated_at)};
  }
  friend bool operator==(const PublicShareSummary&, const PublicShareSummary&) = default;
};

// Success payload of LIST_PUBLIC_SHARES.
struct ListPublicSharesResult {
  bool can_manage_invitations = false;
  std::vector<PublicShareSummary> shares;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ListPublicSharesResult;
    // With kNullEmpty an empty list is written as "shares":null instead of being dropped like the
    // false flag before it.
    return std::tuple{Member("can_manage_invitations", &R::can_manage_invitations, kOmitEmpty),
                      Member("shares", &R::shares, base::json::kNullEmpty)};
  }
  friend bool operator==(const ListPublicSharesResult&, const ListPublicSharesResult&) = default;
};

// Payload of CREATE_PUBLIC_SHARE: the declaration's members, inline.
using CreatePublicSharePayload = PublicShareDeclaration;

// Payload of UPDATE_PUBLIC_SHARE: the share to change, then its new
// declaration inline.
struct UpdatePublicSharePayload : PublicShareDeclaration {
  std::string channel_id;
  bool keep_password = false;  // only with an open declaration bringing no new verifier

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = UpdatePublicSharePayload;
    // The members declared here come first in the JSON, then the declaration's. This function
    // hides the base's json_members, so the call has to name PublicShareDeclaration; without it
    // the share's content would be missing from the payload.
    return std::tuple_cat(std::tuple{Member("channel_id", &P::channel_id),
                                     Member("keep_password", &P::keep_password, kOmitEmpty)},
                          PublicShareDeclaration::json_members());
  }
  // The defaulted comparison covers the PublicShareDeclaration base as well as the two members
  // added here.
  friend bool operator==(const UpdatePublicSharePayload&,
                         const UpdatePublicSharePayload&) = default;
};

// Payload of REVOKE_PUBLIC_SHARE and DELETE_PUBLIC_SHARE.
struct RevokePublicSharePayload {
  std::string channel_id;
  bool include_state = false;  // asks for the state receipt in the result

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = RevokePublicSharePayload;
    return std::tuple{Member("channel_id", &P::channel_id),
                      Member("include_state", &P::include_state, kOmitEmpty)};
  }
  friend bool operator==(const RevokePublicSharePayload&,
                         const RevokePublicSharePayload&) = default;
};
using DeletePublicSharePayload = RevokePublicSharePayload;

// The owner realm's view of a share after a change.
struct PublicShareStateReceipt {
  // realm_id and repo_id must both be valid UUIDs, even in a delete receipt that has no share left
  // to compare them with.
  std::string realm_id;
  std::string repo_id;
  std::string repo_display_name;
  std::optional<PublicShareSummary> share;  // absent after delete

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = PublicShareStateReceipt;
    return std::tuple{Member("realm_id", &R::realm_id), Member("repo_id", &R::repo_id),
                      Member("repo_display_name", &R::repo_display_name),
                      Member("share", &R::share, kOmitEmpty)};
  }
  friend bool operator==(const PublicShareStateReceipt&, const PublicShareStateReceipt&) = default;
};

// Success payload of CREATE, UPDATE, REVOKE and DELETE_PUBLIC_SHARE.
struct PublicShareResult {
  std::optional<PublicShareStateReceipt> state_receipt;  // only when include_state was asked
  std::string channel_id;
  std::string alias;
  std::string slug;
  std::string state;  // "active", "revoked" or "deleted", by ticket type
  // Zero is left out of the JSON and comes back through the default. A negative count is refused.
  std::int64_t recipient_deliveries = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = PublicShareResult;
    return std::tuple{Member("state_receipt", &R::state_receipt, kOmitEmpty),
                      Member("channel_id", &R::channel_id),
                      Member("alias", &R::alias),
                      Member("slug", &R::slug),
                      Member("state", &R::state),
                      Member("recipient_deliveries", &R::recipient_deliveries, kOmitEmpty)};
  }
  friend bool operator==(const PublicShareResult&, const PublicShareResult&) = default;
};

}  // namespace torvex::control::v1
