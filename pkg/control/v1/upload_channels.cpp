/*
 * Checks the payloads and success payloads of the upload channel, quarantine and shelf tickets and
 * offers the checks as one span of rules. A check decodes the raw JSON text into a local record
 * through DecodeWithPrefix, then tests the fields in a fixed order and returns the first failure;
 * an empty Error means the record passed. kRules pairs nine ticket types with their checks.
 * Create, update, revoke and delete share one result check, which reads the ticket type from the
 * envelope to know which state to expect. No check keeps state between calls.
 */
#include "pkg/control/v1/upload_channels.hpp"

#include <set>

#include "base/time.hpp"
#include "pkg/control/v1/rules.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/realmalias/alias.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::control::v1 {
namespace {

// Used in two ways: the plain names are prefixes for decoding and declaration failures, and the
// names with a field are labels for validateUUID, which puts them before "must be UUID". The tests
// compare the resulting texts word for word.
constexpr std::string_view kListPayload = "LIST_UPLOAD_CHANNELS payload";
constexpr std::string_view kListAuthorityRepoID = "LIST_UPLOAD_CHANNELS payload.authority_repo_id";
constexpr std::string_view kCreatePayload = "CREATE_UPLOAD_CHANNEL payload";
constexpr std::string_view kCreateCannotResend = "resend requires an existing shelf";
constexpr std::string_view kUpdatePayload = "UPDATE_UPLOAD_CHANNEL payload";
constexpr std::string_view kUpdateChannelID = "UPDATE_UPLOAD_CHANNEL payload.channel_id";
constexpr std::string_view kRevokePayload = "REVOKE_UPLOAD_CHANNEL payload";
constexpr std::string_view kRevokeChannelID = "REVOKE_UPLOAD_CHANNEL payload.channel_id";
constexpr std::string_view kDeletePayload = "DELETE_UPLOAD_CHANNEL payload";
constexpr std::string_view kDeleteChannelID = "DELETE_UPLOAD_CHANNEL payload.channel_id";
constexpr std::string_view kListQuarantinePayload = "LIST_QUARANTINE payload";
constexpr std::string_view kHidePayload = "HIDE_QUARANTINE payload";
constexpr std::string_view kHideUploadID = "HIDE_QUARANTINE payload.upload_id";
constexpr std::string_view kFetchPayload = "FETCH_QUARANTINE payload";
constexpr std::string_view kFetchUploadID = "FETCH_QUARANTINE payload.upload_id";
constexpr std::string_view kShelfPayload = "LIST_SHELF payload";
constexpr std::string_view kShelfChannelID = "LIST_SHELF payload.channel_id";

constexpr std::string_view kListResult = "LIST_UPLOAD_CHANNELS result";
constexpr std::string_view kListTooLarge = "LIST_UPLOAD_CHANNELS result is too large";
constexpr std::string_view kSummaryChannelID = "upload channel summary.channel_id";
constexpr std::string_view kListDuplicateChannel =
    "LIST_UPLOAD_CHANNELS result contains duplicate channel";
constexpr std::string_view kSummaryAuthorityRepoID = "upload channel summary.authority_repo_id";
constexpr std::string_view kSummaryUploadRepoID = "upload channel summary.upload_repo_id";
constexpr std::string_view kSummaryReusesProject =
    "upload channel summary must not reuse the project repository";
constexpr std::string_view kSummaryAlias = "upload channel summary alias is invalid";
constexpr std::string_view kSummaryState = "upload channel summary state is invalid";
// A format string, unlike its neighbours: Wrapf fills the braces with the text of the
// declaration's failure.
constexpr std::string_view kSummaryDeclaration = "upload channel summary: {}";
constexpr std::string_view kSummaryUpdatedAt = "upload channel summary updated_at is invalid";

// Shared by four ticket types, so it names none of them: an empty revoke result reads "upload
// channel result: payload is required".
constexpr std::string_view kChannelResult = "upload channel result";
constexpr std::string_view kResultChannelID = "upload channel result.channel_id";
constexpr std::string_view kResultAlias = "upload channel result alias is invalid";
constexpr std::string_view kResultSlug = "upload channel result slug is invalid";
constexpr std::string_view kResultNegativeDeliveries =
    "upload channel result recipient_deliveries cannot be negative";
constexpr std::string_view kResultState = "upload channel result state is invalid";
constexpr std::string_view kResultUploadRepoID = "upload channel result.upload_repo_id";

constexpr std::string_view kListQuarantineResult = "LIST_QUARANTINE result";
constexpr std::string_view kQuarantineTooLarge = "LIST_QUARANTINE result is too large";
constexpr std::string_view kQuarantineItemUploadID = "quarantine item.upload_id";
constexpr std::string_view kQuarantineItemInvalid = "quarantine item is invalid";
constexpr std::string_view kHideResult = "HIDE_QUARANTINE result";
constexpr std::string_view kHideResultUploadID = "HIDE_QUARANTINE result.upload_id";
constexpr std::string_view kFetchResult = "FETCH_QUARANTINE result";
constexpr std::string_view kFetchResultUploadID = "FETCH_QUARANTINE result.upload_id";
constexpr std::string_view kFetchResultInvalid = "FETCH_QUARANTINE result is invalid";
constexpr std::string_view kShelfResult = "LIST_SHELF result";
constexpr std::string_view kShelfResultChannelID = "LIST_SHELF result.channel_id";
constexpr std::string_view kShelfItemUploadID = "LIST_SHELF result.items[].upload_id";
constexpr std::string_view kShelfItemInvalid = "LIST_SHELF item is invalid";

// Puts the ticket's name before a failure of the shared declaration rules, whose own texts do not
// say which ticket they came from. Only the prefix is passed as an argument; the second
// placeholder takes the text of err.
base::Error prefixed(std::string_view prefix, const base::Error& err) {
  return base::Wrapf(err, "{}: {}", prefix);
}

base::Error check_list(const Ticket& ticket) {
  ListUploadChannelsPayload p;
  if (base::Error err = DecodeWithPrefix(kListPayload, ticket.payload.text, p)) return err;
  // A missing authority_repo_id decodes as an empty string and fails here with "invalid UUID
  // length: 0", so the member is in effect required.
  return validateUUID(kListAuthorityRepoID, p.authority_repo_id);
}

base::Error check_create(const Ticket& ticket) {
  CreateUploadChannelPayload p;
  if (base::Error err = DecodeWithPrefix(kCreatePayload, ticket.payload.text, p)) return err;
  // Runs before the resend rule, so a payload that asks to resend with manage_invitations off gets
  // the declaration's failure and not kCreateCannotResend.
  if (base::Error err = validateUploadChannelDeclaration(p)) return prefixed(kCreatePayload, err);
  // A new channel has no invitations yet to send again.
  if (p.resend_invitations) return Failure(kCreateCannotResend);
  return {};
}

base::Error check_update(const Ticket& ticket) {
  UpdateUploadChannelPayload p;
  if (base::Error err = DecodeWithPrefix(kUpdatePayload, ticket.payload.text, p)) return err;
  // The channel id comes before the declaration: with both wrong, the id is reported. Resending
  // has no rule of its own here, as it has in check_create, because an existing channel can have
  // invitations to repeat.
  if (base::Error err = validateUUID(kUpdateChannelID, p.channel_id)) return err;
  if (base::Error err = validateUploadChannelDeclaration(p)) return prefixed(kUpdatePayload, err);
  return {};
}

base::Error check_revoke(const Ticket& ticket) {
  RevokeUploadChannelPayload p;
  if (base::Error err = DecodeWithPrefix(kRevokePayload, ticket.payload.text, p)) return err;
  return validateUUID(kRevokeChannelID, p.channel_id);
}

// Same record and rule as check_revoke; the two differ just in the ticket name their failures
// carry.
base::Error check_delete(const Ticket& ticket) {
  DeleteUploadChannelPayload p;
  if (base::Error err = DecodeWithPrefix(kDeletePayload, ticket.payload.text, p)) return err;
  return validateUUID(kDeleteChannelID, p.channel_id);
}

// The record has no members, so strict decoding is the whole check: "{}" and "null" pass, while
// empty text or a member such as channel_id fails.
base::Error check_list_quarantine(const Ticket& ticket) {
  ListQuarantinePayload p;
  return DecodeWithPrefix(kListQuarantinePayload, ticket.payload.text, p);
}

base::Error check_hide(const Ticket& ticket) {
  HideQuarantinePayload p;
  if (base::Error err = DecodeWithPrefix(kHidePayload, ticket.payload.text, p)) return err;
  return validateUUID(kHideUploadID, p.upload_id);
}

base::Error check_fetch(const Ticket& ticket) {
  FetchQuarantinePayload p;
  if (base::Error err = DecodeWithPrefix(kFetchPayload, ticket.payload.text, p)) return err;
  // validateUUID takes more than the plain hyphenated form: an id with a "URN:UUID:" prefix passes
  // too.
  return validateUUID(kFetchUploadID, p.upload_id);
}

base::Error check_shelf(const Ticket& ticket) {
  ListShelfPayload p;
  if (base::Error err = DecodeWithPrefix(kShelfPayload, ticket.payload.text, p)) return err;
  return validateUUID(kShelfChannelID, p.channel_id);
}

// The declaration a summary stands for; summaries that carry a message were
// listed with invitations managed, and a listing never resends.
UploadChannelDeclaration summary_declaration(UploadChannelSummary&& s) {
  // Moves the strings and the recipients out of s, so the caller must not read them afterwards.
  // The summary's kind is not carried over and therefore takes no part in the check.
  UploadChannelDeclaration d;
  // Without this the declaration rules would refuse a summary with a message, as invitation
  // options need management switched on.
  d.manage_invitations = true;
  d.invitation_message = std::move(s.invitation_message);
  d.authority_repo_id = std::move(s.authority_repo_id);
  d.slug = std::move(s.slug);
  d.recipients = std::move(s.recipients);
  d.require_otp = s.require_otp;
  d.collision_policy = std::move(s.collision_policy);
  return d;
}

// Walks the channels by non-const reference because each summary is consumed by the declaration
// check. The result's can_manage_invitations and quarantine members are decoded but have no rule
// here.
base::Error check_list_result(const Result& result) {
  ListUploadChannelsResult r;
  if (base::Error err = DecodeWithPrefix(kListResult, result.result.text, r)) return err;
  // Comes before the loop, so an oversized list is refused without looking at its entries: 1025
  // copies of one channel are "too large", not "duplicate".
  if (r.channels.size() > kMaxListedUploadChannels) return Failure(kListTooLarge);
  std::set<std::string, std::less<>> seen;
  for (UploadChannelSummary& s : r.channels) {
    if (base::Error err = validateUUID(kSummaryChannelID, s.channel_id)) return err;
    // insert reports false in its second member when the id is already in the set. Ids are
    // compared as exact text.
    if (!seen.insert(s.channel_id).second) return Failure(kListDuplicateChannel);
    if (base::Error err = validateUUID(kSummaryAuthorityRepoID, s.authority_repo_id)) return err;
    if (base::Error err = validateUUID(kSummaryUploadRepoID, s.upload_repo_id)) return err;
    if (s.upload_repo_id == s.authority_repo_id) return Failure(kSummaryReusesProject);
    // Just the success of Normalize counts; its result is dropped, so the alias need not already
    // be in normalized form.
    if (!realmalias::Normalize(s.alias)) return Failure(kSummaryAlias);
    // "deleted" is refused here, although it is the required state in the result of a delete.
    if (s.state != kChannelActive && s.state != kChannelRevoked) return Failure(kSummaryState);
    // Copied before s is handed over as an rvalue, so that nothing reads s after the move. The
    // time itself is tested last, which lets a declaration failure win over a bad time.
    const std::string updated_at = s.updated_at;
    if (base::Error err = validateUploadChannelDeclaration(summary_declaration(std::move(s)))) {
      return base::Wrapf(err, kSummaryDeclaration);
    }
    if (!base::ParseRFC3339(updated_at)) return Failure(kSummaryUpdatedAt);
  }
  return {};
}

base::Error check_channel_result(const Result& result) {
  UploadChannelResult r;
  if (base::Error err = DecodeWithPrefix(kChannelResult, result.result.text, r)) return err;
  if (base::Error err = validateUUID(kResultChannelID, r.channel_id)) return err;
  if (!realmalias::Normalize(r.alias)) return Failure(kResultAlias);
  // Like the alias, the slug need only be accepted by Normalize: "Forms-2024" passes with its
  // capital, whereas a listed channel's slug must already be normalized.
  if (!publicshares::slug::Normalize(r.slug)) return Failure(kResultSlug);
  if (r.recipient_deliveries < 0) return Failure(kResultNegativeDeliveries);
  // The starting value serves create and update; the branches below replace it for the other two
  // types. A revoke result that still says "active" thus fails with kResultState.
  std::string_view want = kChannelActive;
  if (result.type == kRevokeUploadChannel) {
    want = kChannelRevoked;
  } else if (result.type == kDeleteUploadChannel) {
    want = kChannelDeleted;
  }
  // Must stay ahead of the early return for deletes, or a delete result could carry another state
  // unnoticed.
  if (r.state != want) return Failure(kResultState);
  // A deleted channel's upload repository may already be gone.
  if (result.type == kDeleteUploadChannel) return {};
  return validateUUID(kResultUploadRepoID, r.upload_repo_id);
}

base::Error check_list_quarantine_result(const Result& result) {
  ListQuarantineResult r;
  if (base::Error err = DecodeWithPrefix(kListQuarantineResult, result.result.text, r)) {
    return err;
  }
  // The two lists are limited separately, so 4096 items together with 4096 purged entries pass.
  // For purged entries this count is the sole rule.
  if (r.items.size() > kMaxQuarantineEntries || r.purged.size() > kMaxQuarantineEntries) {
    return Failure(kQuarantineTooLarge);
  }
  for (const QuarantineItem& item : r.items) {
    if (base::Error err = validateUUID(kQuarantineItemUploadID, item.upload_id)) return err;
    // Zero hours is valid and means the item is in its last hour or due. Size, verdict and time of
    // receipt are not looked at.
    if (item.original_name.empty() || item.remaining_hours < 0) {
      return Failure(kQuarantineItemInvalid);
    }
  }
  return {};
}

base::Error check_hide_result(const Result& result) {
  HideQuarantineResult r;
  if (base::Error err = DecodeWithPrefix(kHideResult, result.result.text, r)) return err;
  return validateUUID(kHideResultUploadID, r.upload_id);
}

base::Error check_fetch_result(const Result& result) {
  FetchQuarantineResult r;
  if (base::Error err = DecodeWithPrefix(kFetchResult, result.result.text, r)) return err;
  if (base::Error err = validateUUID(kFetchResultUploadID, r.upload_id)) return err;
  // payload holds decoded bytes, so the limit leaves out the growth from base64: 67,108,864 bytes
  // arrive as 89,478,488 characters and still pass. An empty payload passes as well.
  if (r.original_name.empty() || r.payload.size() > kMaxQuarantinePayloadBytes ||
      r.remaining_hours < 0) {
    return Failure(kFetchResultInvalid);
  }
  return {};
}

base::Error check_shelf_result(const Result& result) {
  ListShelfResult r;
  if (base::Error err = DecodeWithPrefix(kShelfResult, result.result.text, r)) return err;
  if (base::Error err = validateUUID(kShelfResultChannelID, r.channel_id)) return err;
  for (const ShelfItem& item : r.items) {
    if (base::Error err = validateUUID(kShelfItemUploadID, item.upload_id)) return err;
    // A size or revision left out of the JSON decodes as 0 and passes; a missing repo_path decodes
    // as empty and fails.
    if (item.repo_path.empty() || item.size < 0 || item.revision < 0) {
      return Failure(kShelfItemInvalid);
    }
  }
  return {};
}

// A row holds the type, the payload check and the result check. Swapping the two checks does not
// compile, since one takes a Ticket and the other a Result, but putting a check beside the wrong
// type does.
constexpr TypeRules kRules[] = {
    {kListUploadChannels, check_list, check_list_result},
    {kCreateUploadChannel, check_create, check_channel_result},
    {kUpdateUploadChannel, check_update, check_channel_result},
    {kRevokeUploadChannel, check_revoke, check_channel_result},
    {kDeleteUploadChannel, check_delete, check_channel_result},
    {kListQuarantine, check_list_quarantine, check_list_quarantine_result},
    {kHideQuarantine, check_hide, check_hide_result},
    {kFetchQuarantine, check_fetch, check_fetch_result},
    {kListShelf, check_shelf, check_shelf_result},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid after the call and can be
// copied into the dispatch table at any time.
std::span<const TypeRules> UploadChannelTicketRules() { return kRules; }

}  // namespace torvex::control::v1
