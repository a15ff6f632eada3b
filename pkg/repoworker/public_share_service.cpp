/*
 * Carries out public share requests against the channel store and answers with summaries or
 * receipts. Create and Update check the invitation rules first, then that a store is present, then
 * build and validate the share; after the store has acted, delivered() hands the issued tokens to
 * the deliverer and resultWithState() builds the answer. Revoke and Delete issue no tokens and go
 * from the store straight to the result. Store errors pass through classifyPublicShareError, so a
 * caller can tell a refusal from a failure worth retrying.
 */
#include "pkg/repoworker/public_share_service.hpp"

#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/url.hpp"

namespace torvex::repoworker {

namespace channel = publicshares::channel;
using control::v1::PublicShareResult;
using control::v1::PublicShareSummary;

const base::Error ErrPublicShareRejected = base::Error::New("public share request rejected");

namespace {

// RFC 3986 unreserved characters and the sub-delimiters a path segment may
// keep as they are.
bool keptInSegment(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a slash or a UTF-8 sequence cannot alter the URL's structure: "a b/c"
// becomes "a%20b%2Fc".
std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 would be negative as a signed char and would
  // index kHex out of range.
  for (unsigned char c : text) {
    if (keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // High four bits first, then the low four: 0xC3 gives "%C3".
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

}  // namespace

std::string publicShareRecipientURL(std::string_view base_url, std::string_view alias,
                                    std::string_view slug) {
  base::Result<base::URLParts> url = base::ParseURL(base_url);
  // The scheme is compared without regard to case, and the result is written with a fixed
  // lowercase https. A lone "/" counts as no path, so a base with or without it gives the same
  // link.
  if (!url || base::ToLowerASCII(url->scheme) != "https" || url->hostname.empty() ||
      url->has_user || url->has_query || url->has_fragment ||
      !(url->path.empty() || url->path == "/")) {
    return "";
  }
  // authority is used and not hostname because it keeps the port, as in files.example.org:8443. A
  // user part was ruled out above, so none can slip in here.
  return "https://" + url->authority + "/" + escapeSegment(alias) + "/" + escapeSegment(slug);
}

base::Result<std::vector<PublicShareSummary>> publicShareSummaries(
    std::string_view base_url, const std::vector<channel::Record>& records) {
  std::vector<PublicShareSummary> out;
  out.reserve(records.size());
  for (const channel::Record& record : records) {
    // One record without a manifest fails the whole call; no partial list is returned.
    if (!record.Manifest) {
      return base::Fail(base::Error::New("public share channel record is incomplete"));
    }
    const publicshares::manifest::Share& share = *record.Manifest;
    PublicShareSummary s;
    s.invitation_message = share.InvitationMessage;
    // An unusable base URL leaves this empty and does not fail the listing.
    s.public_url = publicShareRecipientURL(base_url, record.Alias, record.Slug);
    s.channel_id = record.ChannelID;
    s.repo_id = record.RepoID;
    s.alias = record.Alias;
    s.slug = record.Slug;
    s.state = record.State;
    s.source_root = share.SourceRoot;
    s.recipients = share.Recipients;
    // The hash stays behind; the row tells just whether one is set.
    s.password_protected = !share.Password.empty();
    s.do_not_follow = share.DoNotFollow;
    for (const publicshares::manifest::Object& object : share.Objects) {
      // Filled by position, so the order must follow the field order of the summary's object type.
      s.object_map.push_back({object.PublicID, object.RepoPath, object.DisplayName, object.Size});
    }
    s.updated_at = base::FormatRFC3339(record.UpdatedAt);
    out.push_back(std::move(s));
  }
  return out;
}

base::Error classifyPublicShareError(const base::Error& err) {
  // A store refusal that is not named here passes through unchanged and counts as transient, so a
  // new kind of refusal has to be added to this list.
  for (const base::Error* refusal :
       {&channel::ErrNotFound, &channel::ErrForbidden, &channel::ErrSlugTaken,
        &channel::ErrInactive, &channel::ErrRecordConflict, &channel::ErrPolicy}) {
    if (err.is(*refusal)) {
      // The refusal survives as text alone: the result matches ErrPublicShareRejected but no
      // longer the store's own error. Code that needs to know which refusal it was must look
      // before calling this.
      return base::Error::Wrapping(ErrPublicShareRejected,
                                   "public share request rejected: " + err.text());
    }
  }
  return err;
}

base::Result<PublicShareResult> resultWithState(std::string_view base_url,
                                                std::int64_t deliveries,
                                                const channel::Record& record) {
  PublicShareResult result;
  result.channel_id = record.ChannelID;
  result.alias = record.Alias;
  result.slug = record.Slug;
  result.state = record.State;
  result.recipient_deliveries = deliveries;
  control::v1::PublicShareStateReceipt receipt;
  receipt.realm_id = record.OwnerRealm;
  receipt.repo_id = record.RepoID;
  // A deleted record gets a receipt without a share, and its manifest is not needed.
  if (record.State != control::v1::kShareDeleted) {
    base::Result<std::vector<PublicShareSummary>> summary = publicShareSummaries(base_url, {record});
    if (!summary) return base::Fail(summary.error());
    // Success means one summary per record, so front() exists for the single record passed in.
    receipt.share = std::move(summary->front());
    // Listings do carry the message, so it is removed here for the receipt alone.
    receipt.share->invitation_message.clear();
  }
  result.state_receipt = std::move(receipt);
  return result;
}

namespace {

// Does not wrap ErrPublicShareRejected, so a service without a store looks temporarily unable and
// does not blame the client.
const base::Error kStoreUnavailable = base::Error::New("public share channel store is unavailable");

// Gives reasons found in this class the same wording and wrapping that classifyPublicShareError
// gives the store's.
base::Error rejected(std::string_view why) {
  return base::Error::Wrapping(ErrPublicShareRejected,
                               "public share request rejected: " + std::string(why));
}

}  // namespace

base::Result<publicshares::manifest::Share> ChannelPublicShareService::shareDeclaration(
    const std::string& realm, const control::v1::PublicShareDeclaration& declaration) const {
  publicshares::manifest::Share share;
  share.InvitationMessage = declaration.invitation_message;
  // The owner is the realm argument; nothing in the declaration can set it.
  share.OwnerRealm = realm;
  share.RepoID = declaration.repo_id;
  share.SourceRoot = declaration.source_root;
  share.Slug = declaration.slug;
  share.Recipients = declaration.recipients;
  share.Password = declaration.password_hash;
  share.DoNotFollow = declaration.do_not_follow;
  share.Objects.reserve(declaration.object_map.size());
  for (const control::v1::PublicShareObject& object : declaration.object_map) {
    // Positional as well: public id, repository path, display name, size.
    share.Objects.push_back({object.public_id, object.repo_path, object.display_name, object.size});
  }
  // An error converts to true when it is set, so the branch runs on failure and carries the
  // validator's text to the client.
  if (base::Error err = share.Validate()) return base::Fail(rejected(err.text()));
  return share;
}

// Create, Update and a resend all end here, with the store's result passed in unexamined, so its
// errors are classified in one place.
base::Result<PublicShareResult> ChannelPublicShareService::delivered(
    const base::Context& ctx, base::Result<channel::Issued<channel::Record>> issued) const {
  if (!issued) return base::Fail(classifyPublicShareError(issued.error()));
  // A deliverer is needed only when there is something to deliver, so a change that issues no
  // tokens succeeds without one.
  if (!issued->deliveries.empty()) {
    if (!Deliverer) {
      return base::Fail(base::Error::New("public share token delivery is unavailable"));
    }
    // A failure is answered for a retry under the same operation, which
    // reaches the same channel and tokens; queued jobs are not queued twice.
    if (base::Error err = Deliverer->DeliverPublicShareTokens(ctx, issued->record,
                                                              issued->deliveries)) {
      // Passed on without classification: a failed hand-over is not the client's fault and must
      // not look like a refusal.
      return base::Fail(err);
    }
  }
  return resultWithState(BaseURL, static_cast<std::int64_t>(issued->deliveries.size()),
                         issued->record);
}

base::Result<PublicShareResult> ChannelPublicShareService::Create(
    const base::Context& ctx, const std::string& operation_id, const std::string& realm,
    const control::v1::PublicShareDeclaration& declaration) const {
  // A channel that does not exist yet has no invitations to resend, and a message needs
  // manage_invitations to be set. These checks come before the store is looked at, so such a
  // request is refused even when no store is configured.
  if (declaration.resend_invitations ||
      (!declaration.invitation_message.empty() && !declaration.manage_invitations)) {
    return base::Fail(ErrPublicShareRejected);
  }
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<publicshares::manifest::Share> share = shareDeclaration(realm, declaration);
  if (!share) return base::Fail(share.error());
  return delivered(ctx, Channels->Create(operation_id, realm, *std::move(share)));
}

base::Result<PublicShareResult> ChannelPublicShareService::Update(
    const base::Context& ctx, const std::string& operation_id, const std::string& realm,
    const std::string& channel_id, const control::v1::PublicShareDeclaration& declaration,
    bool keep_password) const {
  // Both the message and a resend depend on manage_invitations; without the flag either one is
  // refused before anything changes.
  if (!declaration.manage_invitations &&
      (!declaration.invitation_message.empty() || declaration.resend_invitations)) {
    return base::Fail(ErrPublicShareRejected);
  }
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<publicshares::manifest::Share> share = shareDeclaration(realm, declaration);
  if (!share) return base::Fail(share.error());
  if (declaration.resend_invitations) {
    // The deliverer is checked before the store is asked, so a resend that could not be mailed
    // leaves the channel as it was. Keeping the password cannot be combined with a resend.
    if (!Deliverer || keep_password) return base::Fail(ErrPublicShareRejected);
    return delivered(ctx, Channels->Resend(operation_id, realm, channel_id, *share));
  }
  // An ordinary update has no such check up front; delivered() asks for the deliverer if the store
  // issued tokens.
  return delivered(ctx, Channels->UpdateInvitationOptions(operation_id, realm, channel_id,
                                                          *std::move(share), keep_password,
                                                          declaration.manage_invitations));
}

base::Result<PublicShareResult> ChannelPublicShareService::Revoke(
    const base::Context&, const std::string& realm, const std::string& channel_id) const {
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<channel::Record> record = Channels->Revoke(realm, channel_id);
  if (!record) return base::Fail(classifyPublicShareError(record.error()));
  // Nothing is issued by a revocation, hence zero deliveries. The share stays in the receipt with
  // its new state.
  return resultWithState(BaseURL, 0, *record);
}

base::Result<PublicShareResult> ChannelPublicShareService::Delete(
    const base::Context&, const std::string& realm, const std::string& channel_id) const {
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<channel::Record> record = Channels->Delete(realm, channel_id);
  if (!record) return base::Fail(classifyPublicShareError(record.error()));
  // The returned record still supplies the channel, alias and realm of the receipt, while the
  // share is left out once the state is deleted.
  return resultWithState(BaseURL, 0, *record);
}

base::Result<std::vector<PublicShareSummary>> ChannelPublicShareService::List(
    const base::Context&, const std::string& realm, const std::string& repo_id) const {
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<std::vector<channel::Record>> records = Channels->ListOwned(realm, repo_id);
  if (!records) return base::Fail(classifyPublicShareError(records.error()));
  return publicShareSummaries(BaseURL, *records);
}

base::Result<std::vector<PublicShareSummary>> ChannelPublicShareService::ListOwnedRepositories(
    const base::Context& ctx, const std::string& owner_realm,
    const std::vector<std::string>& repo_ids) const {
  // Checked before the ids are looked at, so even an empty list of repositories is an error
  // without a store.
  if (!Channels) return base::Fail(base::Error::New("public share channel store is unavailable"));
  base::Result<std::vector<channel::Record>> records =
      Channels->ListOwnedRepositories(ctx, owner_realm, repo_ids);
  if (!records) return base::Fail(classifyPublicShareError(records.error()));
  return publicShareSummaries(BaseURL, *records);
}

}  // namespace torvex::repoworker
