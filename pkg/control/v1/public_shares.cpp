/*
 * Checks tickets and results for listing, creating, updating, revoking and deleting public shares.
 * The table at the end pairs each type with a ticket check and a result check, and
 * PublicShareTicketRules hands that table out. A check decodes the JSON text first, then applies
 * its rules in order and returns the first failure. Share contents, whether in a payload, a listed
 * summary or a receipt, are all judged by validatePublicShareDeclaration, so summaries are first
 * turned into declarations.
 */
#include "pkg/control/v1/public_shares.hpp"

#include <set>

#include "base/time.hpp"
#include "pkg/control/v1/rules.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/realmalias/alias.hpp"
#include "public-shares/manifest/manifest.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::control::v1 {
namespace {

constexpr std::string_view kListPayload = "LIST_PUBLIC_SHARES payload";
constexpr std::string_view kListRepoID = "LIST_PUBLIC_SHARES payload.repo_id";
constexpr std::string_view kCreatePayload = "CREATE_PUBLIC_SHARE payload";
constexpr std::string_view kCreateCannotResend = "create cannot resend invitations";
constexpr std::string_view kUpdatePayload = "UPDATE_PUBLIC_SHARE payload";
constexpr std::string_view kUpdateChannelID = "UPDATE_PUBLIC_SHARE payload.channel_id";
constexpr std::string_view kKeepPasswordNeedsOpen =
    "UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new verifier";
constexpr std::string_view kRevokePayload = "REVOKE_PUBLIC_SHARE payload";
constexpr std::string_view kRevokeChannelID = "REVOKE_PUBLIC_SHARE payload.channel_id";
constexpr std::string_view kDeletePayload = "DELETE_PUBLIC_SHARE payload";
constexpr std::string_view kDeleteChannelID = "DELETE_PUBLIC_SHARE payload.channel_id";

constexpr std::string_view kListResult = "LIST_PUBLIC_SHARES result";
constexpr std::string_view kListTooLarge = "LIST_PUBLIC_SHARES result is too large";
constexpr std::string_view kSummaryChannelID = "public share summary.channel_id";
constexpr std::string_view kListDuplicateChannel =
    "LIST_PUBLIC_SHARES result contains duplicate channel";
constexpr std::string_view kSummaryAlias = "public share summary alias is invalid";
constexpr std::string_view kSummaryState = "public share summary state is invalid";
// A format and not a plain message: Wrapf puts the text of the declaration error in place of the
// braces.
constexpr std::string_view kSummaryDeclaration = "public share summary: {}";
constexpr std::string_view kSummaryUpdatedAt = "public share summary updated_at is invalid";

constexpr std::string_view kShareResult = "public share result";
constexpr std::string_view kResultChannelID = "public share result.channel_id";
constexpr std::string_view kResultAlias = "public share result alias is invalid";
constexpr std::string_view kResultSlug = "public share result slug is invalid";
constexpr std::string_view kResultNegativeDeliveries =
    "public share result recipient_deliveries cannot be negative";
constexpr std::string_view kResultState = "public share result state is invalid";
constexpr std::string_view kReceiptIdentity = "public share receipt identity is invalid";
constexpr std::string_view kReceiptLiveItem = "deleted share receipt contains a live item";
constexpr std::string_view kReceiptMismatch =
    "public share receipt content does not match mutation";
constexpr std::string_view kReceiptDeclaration = "public share receipt: {}";
constexpr std::string_view kReceiptUpdatedAt = "public share receipt updated_at is invalid";

// For errors that do not say which payload they come from. The decoding and UUID checks are given
// that name directly and need no wrapping.
base::Error prefixed(std::string_view prefix, const base::Error& err) {
  return base::Wrapf(err, "{}: {}", prefix);
}

// The declaration a summary stands for: no invitation options and no
// verifier, which summaries never carry.
PublicShareDeclaration summary_declaration(PublicShareSummary&& s) {
  PublicShareDeclaration d;
  d.repo_id = std::move(s.repo_id);
  d.source_root = std::move(s.source_root);
  d.slug = std::move(s.slug);
  d.recipients = std::move(s.recipients);
  d.do_not_follow = s.do_not_follow;
  d.object_map = std::move(s.object_map);
  return d;
}

base::Error check_list(const Ticket& ticket) {
  ListPublicSharesPayload p;
  if (base::Error err = DecodeWithPrefix(kListPayload, ticket.payload.text, p)) return err;
  // The field name passed in already includes the ticket type, so the error is returned as it is.
  return validateUUID(kListRepoID, p.repo_id);
}

base::Error check_create(const Ticket& ticket) {
  CreatePublicSharePayload p;
  if (base::Error err = DecodeWithPrefix(kCreatePayload, ticket.payload.text, p)) return err;
  // A new share has nobody to resend to.
  if (p.resend_invitations) return Failure(kCreateCannotResend);
  if (base::Error err = validatePublicShareDeclaration(p)) return prefixed(kCreatePayload, err);
  return {};
}

base::Error check_update(const Ticket& ticket) {
  UpdatePublicSharePayload p;
  if (base::Error err = DecodeWithPrefix(kUpdatePayload, ticket.payload.text, p)) return err;
  if (base::Error err = validateUUID(kUpdateChannelID, p.channel_id)) return err;
  if (base::Error err = validatePublicShareDeclaration(p)) return prefixed(kUpdatePayload, err);
  // Keeping the old password makes sense only if no new hash is sent and no recipients are named.
  // For example, keep_password with one recipient is refused even when the declaration itself has
  // passed.
  if (p.keep_password && (!p.password_hash.empty() || !p.recipients.empty())) {
    return Failure(kKeepPasswordNeedsOpen);
  }
  return {};
}

base::Error check_revoke(const Ticket& ticket) {
  RevokePublicSharePayload p;
  if (base::Error err = DecodeWithPrefix(kRevokePayload, ticket.payload.text, p)) return err;
  return validateUUID(kRevokeChannelID, p.channel_id);
}

base::Error check_delete(const Ticket& ticket) {
  DeletePublicSharePayload p;
  if (base::Error err = DecodeWithPrefix(kDeletePayload, ticket.payload.text, p)) return err;
  return validateUUID(kDeleteChannelID, p.channel_id);
}

base::Error check_list_result(const Result& result) {
  ListPublicSharesResult r;
  if (base::Error err = DecodeWithPrefix(kListResult, result.result.text, r)) return err;
  // Tested before the loop, so an oversized list is refused without any of its entries being
  // looked at.
  if (r.shares.size() > kMaxListedPublicShares) return Failure(kListTooLarge);
  std::set<std::string, std::less<>> seen;
  for (PublicShareSummary& s : r.shares) {
    if (base::Error err = validateUUID(kSummaryChannelID, s.channel_id)) return err;
    // insert reports false when the id is already in the set, so the second of two equal ids
    // fails.
    if (!seen.insert(s.channel_id).second) return Failure(kListDuplicateChannel);
    // Only the success of Normalize matters here; the normalized form is dropped and the alias
    // stays as received.
    if (!realmalias::Normalize(s.alias)) return Failure(kSummaryAlias);
    // A deleted share may not appear in a list, although "deleted" is a valid state for a mutation
    // result.
    if (s.state != kShareActive && s.state != kShareRevoked) return Failure(kSummaryState);
    // Checked here because the declaration built below does not take the message along. The error
    // is passed on without a prefix.
    if (base::Error err = publicshares::manifest::ValidateInvitationMessage(s.invitation_message)) {
      return err;
    }
    // Copied beforehand so that nothing is read from the summary once it has been handed over with
    // std::move.
    const std::string updated_at = s.updated_at;
    if (base::Error err = validatePublicShareDeclaration(summary_declaration(std::move(s)))) {
      return base::Wrapf(err, kSummaryDeclaration);
    }
    if (!base::ParseRFC3339(updated_at)) return Failure(kSummaryUpdatedAt);
  }
  return {};
}

// The receipt must describe the share the mutation produced, not some other.
base::Error check_receipt(const PublicShareResult& r) {
  // The caller must have made sure that a receipt is present; check_share_result does so before
  // calling.
  const PublicShareStateReceipt& receipt = *r.state_receipt;
  // The detailed UUID errors are dropped, and either bad id gives the same message.
  if (validateUUID("realm_id", receipt.realm_id) || validateUUID("repo_id", receipt.repo_id)) {
    return Failure(kReceiptIdentity);
  }
  if (r.state == kShareDeleted) {
    // After a deletion the receipt is complete without a share, and one that still has a share
    // contradicts the state.
    return receipt.share ? Failure(kReceiptLiveItem) : base::Error();
  }
  if (!receipt.share) return Failure(kReceiptMismatch);
  // A copy, because the result is const and summary_declaration moves members out of what it is
  // given.
  PublicShareSummary share = *receipt.share;
  // The channel, alias, slug and state of the result have been checked by now, so equality is
  // enough to vouch for the share's own. The invitation message must be empty here, whereas a
  // listed summary may have one.
  if (share.channel_id != r.channel_id || share.repo_id != receipt.repo_id ||
      share.state != r.state || share.alias != r.alias || share.slug != r.slug ||
      !share.invitation_message.empty()) {
    return Failure(kReceiptMismatch);
  }
  const std::string updated_at = share.updated_at;
  if (base::Error err = validatePublicShareDeclaration(summary_declaration(std::move(share)))) {
    return base::Wrapf(err, kReceiptDeclaration);
  }
  if (!base::ParseRFC3339(updated_at)) return Failure(kReceiptUpdatedAt);
  return {};
}

base::Error check_share_result(const Result& result) {
  PublicShareResult r;
  if (base::Error err = DecodeWithPrefix(kShareResult, result.result.text, r)) return err;
  if (base::Error err = validateUUID(kResultChannelID, r.channel_id)) return err;
  if (!realmalias::Normalize(r.alias)) return Failure(kResultAlias);
  if (!publicshares::slug::Normalize(r.slug)) return Failure(kResultSlug);
  if (r.recipient_deliveries < 0) return Failure(kResultNegativeDeliveries);
  // Creating and updating both leave the share active, so only revoking and deleting need a
  // different state. An update that answers "revoked" is therefore refused.
  std::string_view want = kShareActive;
  if (result.type == kRevokePublicShare) {
    want = kShareRevoked;
  } else if (result.type == kDeletePublicShare) {
    want = kShareDeleted;
  }
  if (r.state != want) return Failure(kResultState);
  // The receipt is optional: without one, the checks above are all that the result has to pass.
  if (!r.state_receipt) return {};
  return check_receipt(r);
}

// The four mutations share one result check, which tells them apart by the result's type. A new
// mutation that ends in a state other than active needs a branch there as well as a row here.
constexpr TypeRules kRules[] = {
    {kListPublicShares, check_list, check_list_result},
    {kCreatePublicShare, check_create, check_share_result},
    {kUpdatePublicShare, check_update, check_share_result},
    {kRevokePublicShare, check_revoke, check_share_result},
    {kDeletePublicShare, check_delete, check_share_result},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and the caller owns nothing.
std::span<const TypeRules> PublicShareTicketRules() { return kRules; }

}  // namespace torvex::control::v1
