// Upload channel tickets, and the quarantine and shelf that hold what the
// channels received.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {

// Inclusive: a list of 1024 channels passes and one of 1025 is refused.
inline constexpr std::size_t kMaxListedUploadChannels = 1024;
// Applied to the waiting items and to the purged entries separately, not to their sum.
inline constexpr std::size_t kMaxQuarantineEntries = 4096;
// Counts decoded bytes, 67,108,864 of them. The product is computed in int, so a limit of 2 GiB or
// more would need a wider first factor.
inline constexpr std::size_t kMaxQuarantinePayloadBytes = 64 * 1024 * 1024;

// The state texts are compared exactly, so "Active" would not match.
inline constexpr std::string_view kChannelActive = "active";
inline constexpr std::string_view kChannelRevoked = "revoked";
// Valid just in the result of a delete; a listing that contains it is refused.
inline constexpr std::string_view kChannelDeleted = "deleted";

// Payload of LIST_UPLOAD_CHANNELS.
struct ListUploadChannelsPayload {
  bool include_invitations = false;
  // Has to be a UUID; the form without hyphens is accepted too.
  std::string authority_repo_id;

  // Ties JSON names to members. The tuple's order is the order of writing, and kOmitEmpty leaves a
  // member out when it is false, zero or empty. On reading, a name missing from the tuple is an
  // error, while letter case is ignored: "Channel_ID" finds channel_id. A new member must
  // therefore be added here as well, or it is neither written nor accepted.
  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = ListUploadChannelsPayload;
    return std::tuple{Member("include_invitations", &P::include_invitations, kOmitEmpty),
                      Member("authority_repo_id", &P::authority_repo_id)};
  }
  friend bool operator==(const ListUploadChannelsPayload&,
                         const ListUploadChannelsPayload&) = default;
};

// One channel as the upload channel service lists it.
struct UploadChannelSummary {
  // Allowed whatever can_manage_invitations says in the enclosing result, but control characters
  // such as U+0085 are refused.
  std::string invitation_message;
  std::string channel_id;
  std::string authority_repo_id;
  std::string upload_repo_id;  // never the authority repository
  // Need only be an alias that realmalias::Normalize accepts, not one already in its normalized
  // form.
  std::string alias;
  // Must already be normalized: "forms--2024" is refused.
  std::string slug;
  // Not checked in a listing; it is left out of the declaration built from the summary.
  std::string kind;
  std::string state;  // "active" or "revoked"
  // At least one address is required.
  std::vector<std::string> recipients;
  bool require_otp = false;
  // "rename" is refused with "collision_policy must be deny".
  std::string collision_policy;
  std::string updated_at;  // RFC 3339

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = UploadChannelSummary;
    // The optional members are dropped when empty, but recipients and collision_policy are written
    // even then, as "[]" and an empty string.
    return std::tuple{Member("invitation_message", &S::invitation_message, kOmitEmpty),
                      Member("channel_id", &S::channel_id),
                      Member("authority_repo_id", &S::authority_repo_id),
                      Member("upload_repo_id", &S::upload_repo_id),
                      Member("alias", &S::alias),
                      Member("slug", &S::slug),
                      Member("kind", &S::kind, kOmitEmpty),
                      Member("state", &S::state),
                      Member("recipients", &S::recipients),
                      Member("require_otp", &S::require_otp, kOmitEmpty),
                      Member("collision_policy", &S::collision_policy),
                      Member("updated_at", &S::updated_at)};
  }
  friend bool operator==(const UploadChannelSummary&, const UploadChannelSummary&) = default;
};

// Success payload of LIST_UPLOAD_CHANNELS.
struct ListUploadChannelsResult {
  bool can_manage_invitations = false;
  // Channel ids must differ from one another; an empty list is valid and is written as "[]".
  std::vector<UploadChannelSummary> channels;
  // This and the two members below have no rule in the result check and vanish from the JSON when
  // empty.
  std::string quarantine_alias;
  std::string quarantine_slug;
  std::string quarantine_invitation;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ListUploadChannelsResult;
    return std::tuple{Member("can_manage_invitations", &R::can_manage_invitations, kOmitEmpty),
                      Member("channels", &R::channels),
                      Member("quarantine_alias", &R::quarantine_alias, kOmitEmpty),
                      Member("quarantine_slug", &R::quarantine_slug, kOmitEmpty),
                      Member("quarantine_invitation", &R::quarantine_invitation, kOmitEmpty)};
  }
  friend bool operator==(const ListUploadChannelsResult&,
                         const ListUploadChannelsResult&) = default;
};

// Payload of CREATE_UPLOAD_CHANNEL: the declaration's members, inline.
using CreateUploadChannelPayload = UploadChannelDeclaration;

// Payload of UPDATE_UPLOAD_CHANNEL: the channel to change, then its new
// declaration inline.
struct UpdateUploadChannelPayload : UploadChannelDeclaration {
  // Checked before the inherited declaration members, so its failure is the one reported when both
  // are wrong.
  std::string channel_id;

  // Hides the base's function of the same name; without it the inherited list would be used and
  // channel_id would be an unknown field. tuple_cat puts channel_id first in the JSON and the
  // declaration's members after it, at the same level.
  static auto json_members() {
    using base::json::Member;
    return std::tuple_cat(std::tuple{Member("channel_id", &UpdateUploadChannelPayload::channel_id)},
                          UploadChannelDeclaration::json_members());
  }
  // The defaulted comparison includes the base, so two updates are equal only if their
  // declarations are equal too.
  friend bool operator==(const UpdateUploadChannelPayload&,
                         const UpdateUploadChannelPayload&) = default;
};

// Payload of REVOKE_UPLOAD_CHANNEL and DELETE_UPLOAD_CHANNEL.
struct RevokeUploadChannelPayload {
  // One type serves both tickets, so a member added for revoke would also be accepted in a delete.
  std::string channel_id;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("channel_id", &RevokeUploadChannelPayload::channel_id)};
  }
  friend bool operator==(const RevokeUploadChannelPayload&,
                         const RevokeUploadChannelPayload&) = default;
};
using DeleteUploadChannelPayload = RevokeUploadChannelPayload;

// Success payload of CREATE, UPDATE, REVOKE and DELETE_UPLOAD_CHANNEL.
struct UploadChannelResult {
  std::string channel_id;
  std::string alias;
  // Looser than the summary's slug: "Forms-2024" passes here, but "status" does not.
  std::string slug;
  std::string state;           // "active", "revoked" or "deleted", by ticket type
  std::string upload_repo_id;  // not checked after delete
  // The URLs and the trash repository's id are carried as they come; the result check has no rule
  // for them, so "not an id" passes as trash_repo_id.
  std::string upload_repo_url;
  std::string trash_repo_id;
  std::string trash_repo_url;
  // Signed so that a negative count can be decoded and then refused; zero is valid and left out of
  // the JSON.
  std::int64_t recipient_deliveries = 0;
  std::string quarantine_alias;
  std::string quarantine_slug;
  std::string quarantine_invitation;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = UploadChannelResult;
    return std::tuple{Member("channel_id", &R::channel_id),
                      Member("alias", &R::alias),
                      Member("slug", &R::slug),
                      Member("state", &R::state),
                      Member("upload_repo_id", &R::upload_repo_id),
                      Member("upload_repo_url", &R::upload_repo_url, kOmitEmpty),
                      Member("trash_repo_id", &R::trash_repo_id, kOmitEmpty),
                      Member("trash_repo_url", &R::trash_repo_url, kOmitEmpty),
                      Member("recipient_deliveries", &R::recipient_deliveries, kOmitEmpty),
                      Member("quarantine_alias", &R::quarantine_alias, kOmitEmpty),
                      Member("quarantine_slug", &R::quarantine_slug, kOmitEmpty),
                      Member("quarantine_invitation", &R::quarantine_invitation, kOmitEmpty)};
  }
  friend bool operator==(const UploadChannelResult&, const UploadChannelResult&) = default;
};

// Payload of LIST_QUARANTINE: no members.
using ListQuarantinePayload = EmptyPayload;

// One upload waiting in the quarantine.
struct QuarantineItem {
  std::string upload_id;
  // Must not be empty.
  std::string original_name;  // the file name as uploaded
  // Not checked, unlike ShelfItem's size: even -1 passes.
  std::int64_t size = 0;
  std::string av_verdict;
  std::string received_at;
  // Zero passes, a negative value does not.
  std::int64_t remaining_hours = 0;  // until the item is purged

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using I = QuarantineItem;
    // size and remaining_hours lack kOmitEmpty, so a zero is written out as 0 and not dropped.
    return std::tuple{Member("upload_id", &I::upload_id),
                      Member("original_name", &I::original_name),
                      Member("size", &I::size),
                      Member("av_verdict", &I::av_verdict, kOmitEmpty),
                      Member("received_at", &I::received_at),
                      Member("remaining_hours", &I::remaining_hours)};
  }
  friend bool operator==(const QuarantineItem&, const QuarantineItem&) = default;
};

// An upload the quarantine has purged.
struct QuarantinePurged {
  // None of the three members is checked; an entry with all of them empty passes.
  std::string upload_id;
  std::string original_name;
  std::string purged_at;

  static auto json_members() {
    using base::json::Member;
    using P = QuarantinePurged;
    return std::tuple{Member("upload_id", &P::upload_id),
                      Member("original_name", &P::original_name),
                      Member("purged_at", &P::purged_at)};
  }
  friend bool operator==(const QuarantinePurged&, const QuarantinePurged&) = default;
};

// Success payload of LIST_QUARANTINE.
struct ListQuarantineResult {
  std::vector<QuarantineItem> items;
  std::vector<QuarantinePurged> purged;
  std::string message;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ListQuarantineResult;
    // An empty result is written as {"items":[]}, since just the optional members disappear.
    return std::tuple{Member("items", &R::items), Member("purged", &R::purged, kOmitEmpty),
                      Member("message", &R::message, kOmitEmpty)};
  }
  friend bool operator==(const ListQuarantineResult&, const ListQuarantineResult&) = default;
};

// Payload of HIDE_QUARANTINE and FETCH_QUARANTINE, and success payload of
// HIDE_QUARANTINE.
struct HideQuarantinePayload {
  // One type in three roles, so a change to its members affects both payloads and the hide result.
  // The tests build it by aggregate initialisation, which relies on this being the first member.
  std::string upload_id;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("upload_id", &HideQuarantinePayload::upload_id)};
  }
  friend bool operator==(const HideQuarantinePayload&, const HideQuarantinePayload&) = default;
};
using HideQuarantineResult = HideQuarantinePayload;
using FetchQuarantinePayload = HideQuarantinePayload;

// Success payload of FETCH_QUARANTINE: the quarantined file itself.
struct FetchQuarantineResult {
  std::string upload_id;
  std::string original_name;
  // Travels as a base64 string and is held decoded. An empty file is valid and is written as an
  // empty string.
  base::json::Bytes payload;  // at most 64 MiB
  std::int64_t remaining_hours = 0;

  static auto json_members() {
    using base::json::Member;
    using R = FetchQuarantineResult;
    return std::tuple{Member("upload_id", &R::upload_id),
                      Member("original_name", &R::original_name), Member("payload", &R::payload),
                      Member("remaining_hours", &R::remaining_hours)};
  }
  friend bool operator==(const FetchQuarantineResult&, const FetchQuarantineResult&) = default;
};

// Payload of LIST_SHELF.
struct ListShelfPayload {
  // The result repeats this id, and there too it must be a UUID.
  std::string channel_id;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("channel_id", &ListShelfPayload::channel_id)};
  }
  friend bool operator==(const ListShelfPayload&, const ListShelfPayload&) = default;
};

// One accepted upload on a channel's shelf.
struct ShelfItem {
  std::string upload_id;
  // Must not be empty; original_name, sha256 and accepted_at below have no such rule.
  std::string repo_path;  // where the upload was committed
  std::string original_name;
  std::int64_t size = 0;
  std::string sha256;
  // Neither this nor size may be negative. Both are omitted at zero and read back as zero, so a
  // missing value and a zero cannot be told apart.
  std::int64_t revision = 0;  // of the commit
  std::string accepted_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using I = ShelfItem;
    return std::tuple{
        Member("upload_id", &I::upload_id),         Member("repo_path", &I::repo_path),
        Member("original_name", &I::original_name), Member("size", &I::size, kOmitEmpty),
        Member("sha256", &I::sha256, kOmitEmpty),   Member("revision", &I::revision, kOmitEmpty),
        Member("accepted_at", &I::accepted_at)};
  }
  friend bool operator==(const ShelfItem&, const ShelfItem&) = default;
};

// Success payload of LIST_SHELF.
struct ListShelfResult {
  std::string channel_id;
  std::vector<ShelfItem> items;

  static auto json_members() {
    using base::json::Member;
    using R = ListShelfResult;
    // Both members are written even when empty, so a shelf without uploads still shows "items":[].
    return std::tuple{Member("channel_id", &R::channel_id), Member("items", &R::items)};
  }
  friend bool operator==(const ListShelfResult&, const ListShelfResult&) = default;
};

}  // namespace torvex::control::v1
