/*
 * Carries out a realm owner's requests on upload channels: it creates, changes, lists and ends
 * them, and shows the accepted and the quarantined files. Create checks the declaration, reserves
 * the address, provisions the trash and shelf repositories, records the channel and last hands the
 * invitation tokens to the deliverer; Update goes from the stored record straight to the store and
 * the deliverer. Known refusals of the channel store come back as ErrUploadChannelRejected, while
 * other failures pass through unchanged, so a caller can tell a bad request from a broken service.
 * The quarantine methods work on the trash root and do not touch the channel store.
 */
#include "pkg/repoworker/upload_channel_service.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "public-shares/channel/trash_ids.hpp"
#include "public-shares/manifest/manifest.hpp"
#include "public-shares/manifest/upload.hpp"

namespace torvex::repoworker {

namespace channel = publicshares::channel;
namespace manifest = publicshares::manifest;
namespace v1 = control::v1;

// The identity callers test for with is(); the text of a concrete refusal is added by rejected().
const base::Error ErrUploadChannelRejected = base::Error::New("upload channel request rejected");

namespace {

constexpr std::string_view kDenyPolicy = "deny";
constexpr std::string_view kTrashName = "Kwarantanna";
constexpr std::string_view kTrashPurpose = "upload_trash";
constexpr std::string_view kShelfPrefix = "Półka ";
// The slug is appended directly, hence the trailing space: slug "zdjecia" names the repository
// "Półka zdjecia".
constexpr std::string_view kShelfPurpose = "upload_shelf";

// These three do not wrap ErrUploadChannelRejected: they report the state of the service or its
// data, not a fault in the request.
const base::Error kIncomplete = base::Error::New("upload channel service is incomplete");
const base::Error kStoreUnavailable = base::Error::New("upload channel store is unavailable");
const base::Error kIncompleteRecord = base::Error::New("upload channel record is incomplete");

// Keeps the identity of ErrUploadChannelRejected and puts the reason into the text, so code can
// match the error while people read why.
base::Error rejected(std::string_view why) {
  return base::Error::Wrapping(ErrUploadChannelRejected,
                               "upload channel request rejected: " + std::string(why));
}

// Fills only what the record itself knows. Delivery counts and repository URLs are added by Create
// and Update, and a record without a manifest leaves the repository id empty.
v1::UploadChannelResult channelResult(const channel::UploadRecord& record) {
  v1::UploadChannelResult result;
  result.channel_id = record.ChannelID;
  result.alias = record.Alias;
  result.slug = record.Slug;
  result.state = record.State;
  if (record.Manifest) result.upload_repo_id = record.Manifest->UploadRepoID;
  return result;
}

// The rejection storage of the trash root alone: listing, hiding and
// fetching need nothing else of the reaper.
uploadworker::Reaper rejectionStorage(const std::string& trash_root) {
  // Built anew for each call, so no reaper state is carried from one request to the next.
  uploadworker::Reaper storage;
  storage.TrashRoot = trash_root;
  return storage;
}

}  // namespace

// Turns the store's refusals into a rejection. Only the text of the original survives, so after
// this call a caller can no longer test for ErrNotFound or ErrSlugTaken. An error outside the list
// is returned as it came.
base::Error classifyUploadError(const base::Error& err) {
  for (const base::Error* refusal :
       {&channel::ErrNotFound, &channel::ErrForbidden, &channel::ErrSlugTaken,
        &channel::ErrInactive, &channel::ErrRecordConflict, &channel::ErrPolicy}) {
    if (err.is(*refusal)) return rejected(err.text());
  }
  return err;
}

// The notice on purged files with Polish plural forms; empty when nothing was purged. The count 1
// has its own sentence, 2 to 4 take "pliki" and the rest take "plików".
std::string quarantinePurgeMessage(std::int64_t n) {
  if (n <= 0) return "";
  if (n == 1) return "Usunięto z kwarantanny 1 plik po 48 godzinach.";
  // The last two digits, needed because the teens break the last-digit rule: 22 gives "pliki", but
  // 12 and 112 both leave 12 here and give "plików". 21 ends in 1 and also gives "plików".
  const std::int64_t tens = n % 100;
  const bool few = (n % 10 >= 2 && n % 10 <= 4) && !(tens >= 10 && tens <= 19);
  return fmt::format("Usunięto z kwarantanny {} {} po 48 godzinach.", n, few ? "pliki" : "plików");
}

base::Time ChannelUploadService::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// Creates a repository under the given operation id. A backend that also implements purposeCreator
// receives the purpose; with another one the purpose is dropped and a plain repository is made.
// Backend must be set, which Create checks before calling.
base::Result<Repository> ChannelUploadService::provision(const base::Context& ctx,
                                                         const std::string& operation_id,
                                                         const std::string& realm,
                                                         const std::string& name,
                                                         const std::string& purpose) const {
  if (auto* creator = dynamic_cast<purposeCreator*>(Backend.get())) {
    return creator->CreateWithPurpose(ctx, operation_id, realm, name, purpose);
  }
  return Backend->Create(ctx, operation_id, realm, name);
}

// Hands over the issued tokens and returns how many there were. It runs after the store call that
// issued them, so an error here does not mean that the channel change was refused.
base::Result<std::int64_t> ChannelUploadService::deliver(
    const base::Context& ctx, const channel::Issued<channel::UploadRecord>& issued) const {
  // Checked before the deliverer, so a change that issues no tokens succeeds even where no mail
  // delivery is set up.
  if (issued.deliveries.empty()) return 0;
  if (!Deliverer)
    return base::Fail(base::Error::New("upload channel token delivery is unavailable"));
  if (base::Error err = Deliverer->DeliverUploadTokens(ctx, issued.record, issued.deliveries)) {
    return base::Fail(err);
  }
  return static_cast<std::int64_t>(issued.deliveries.size());
}

base::Result<v1::ListUploadChannelsResult> ChannelUploadService::List(
    const base::Context&, const std::string& realm, const std::string& authority_repo_id) const {
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<std::vector<channel::UploadRecord>> records =
      Channels->ListOwnedUploads(realm, authority_repo_id);
  if (!records) return base::Fail(classifyUploadError(records.error()));
  v1::ListUploadChannelsResult result;
  // Invitations can be managed only where a deliverer exists to send them.
  result.can_manage_invitations = Deliverer != nullptr;
  result.channels.reserve(records->size());
  for (const channel::UploadRecord& record : *records) {
    // One record without a manifest fails the whole listing, so the owner never gets a list that
    // silently lacks a channel.
    if (!record.Manifest) return base::Fail(kIncompleteRecord);
    const manifest::Upload& declared = *record.Manifest;
    v1::UploadChannelSummary s;
    s.invitation_message = declared.InvitationMessage;
    s.channel_id = record.ChannelID;
    s.authority_repo_id = declared.AuthorityRepoID;
    s.upload_repo_id = declared.UploadRepoID;
    s.alias = record.Alias;
    s.slug = record.Slug;
    // Normalized as in Create and Update, so the kind shown here is the form that Update compares
    // a declared kind with.
    s.kind = manifest::NormalizeKind(declared.Kind);
    s.state = record.State;
    s.recipients = declared.Recipients;
    s.require_otp = declared.RequireOTP;
    s.collision_policy = declared.Collision;
    s.updated_at = base::FormatRFC3339(record.UpdatedAt);
    result.channels.push_back(std::move(s));
  }
  return result;
}

// Steps run from pure checks to lasting effects. The operation id doubles as the channel id and
// also determines the shelf's repository id, so repeating a call with the same id and the same
// declaration meets the earlier channel and goes through the steps again.
base::Result<v1::UploadChannelResult> ChannelUploadService::Create(
    const base::Context& ctx, const std::string& operation_id, const std::string& realm,
    const v1::UploadChannelDeclaration& declaration) const {
  if (base::Error err = manifest::ValidateInvitationMessage(declaration.invitation_message)) {
    return base::Fail(rejected(err.text()));
  }
  // Resending belongs to Update; a channel that is only being created refuses the flag.
  if (declaration.resend_invitations) return base::Fail(ErrUploadChannelRejected);
  if (!Channels || !Backend || !Channels->Authority) return base::Fail(kIncomplete);
  // An empty policy means deny, and deny is also the only value accepted, so the field can be left
  // out or spelled in full.
  const std::string policy = declaration.collision_policy.empty() ? std::string(kDenyPolicy)
                                                                  : declaration.collision_policy;
  if (policy != kDenyPolicy) return base::Fail(rejected(channel::ErrPolicy.text()));
  if (declaration.recipients.empty()) return base::Fail(rejected(manifest::ErrNoRecipients.text()));
  base::Result<std::string> alias;
  if (!Channels->Authority->OwnsActiveRepository(realm, declaration.authority_repo_id)) {
    alias = Channels->Authority->ActiveRealmAlias(realm);
  }
  if (!alias) return base::Fail(rejected(channel::ErrForbidden.text()));

  // The declaration is settled before anything is reserved or created, so a
  // refusal leaves no repository behind and no address spent. The shelf's
  // id is the one the backend derives from the operation.
  manifest::Upload upload;
  upload.InvitationMessage = declaration.invitation_message;
  upload.OwnerRealm = realm;
  upload.AuthorityRepoID = declaration.authority_repo_id;
  // A name-based UUID: the same operation id gives the same repository id each time. The manifest
  // can therefore be completed before the shelf exists, and a repeated call builds one that can
  // equal the stored manifest.
  upload.UploadRepoID = base::NewSha1Uuid(base::kNamespaceOid, operation_id).to_string();
  upload.Slug = declaration.slug;
  upload.Kind = manifest::NormalizeKind(declaration.kind);
  upload.Recipients = declaration.recipients;
  upload.RequireOTP = declaration.require_otp;
  upload.Collision = policy;
  if (base::Error err = upload.Validate()) return base::Fail(rejected(err.text()));
  // A record under this id is acceptable only if it is active and declares the same upload;
  // anything else is a conflict. Not found is the normal first run, and any other lookup error
  // stops here, before something is reserved.
  base::Result<channel::UploadRecord> prior = Channels->GetUpload(operation_id);
  if (prior) {
    if (!prior->Manifest || prior->State != v1::kChannelActive ||
        !channel::sameUpload(*prior->Manifest, upload)) {
      return base::Fail(classifyUploadError(channel::ErrRecordConflict));
    }
  } else if (!prior.error().is(channel::ErrNotFound)) {
    return base::Fail(classifyUploadError(prior.error()));
  }

  // Reserved before provisioning, so a slug that is already taken is refused while no repository
  // has been made.
  if (base::Error err = Channels->ReserveAddress(operation_id, realm, *alias, declaration.slug)) {
    return base::Fail(classifyUploadError(err));
  }
  // The trash operation id depends on the realm alone, so all channels of one realm ask for the
  // same trash repository, while the shelf below gets one per operation. Backend errors are
  // returned unclassified, as they are not refusals of the request.
  base::Result<Repository> trash = provision(ctx, channel::TrashOperationID(realm), realm,
                                             std::string(kTrashName), std::string(kTrashPurpose));
  if (!trash) return base::Fail(trash.error());
  base::Result<Repository> shelf =
      provision(ctx, operation_id, realm, std::string(kShelfPrefix) + declaration.slug,
                std::string(kShelfPurpose));
  if (!shelf) return base::Fail(shelf.error());
  // The manifest already names the derived id. If the backend returned another repository, the
  // channel would be recorded against a shelf that is not its own.
  if (shelf->RepoID != upload.UploadRepoID) {
    return base::Fail(base::Errorf("shelf repository {} is not the one of operation {}",
                                   shelf->RepoID, operation_id));
  }
  base::Result<channel::Issued<channel::UploadRecord>> issued =
      Channels->CreateUpload(operation_id, realm, std::move(upload));
  if (!issued) return base::Fail(classifyUploadError(issued.error()));
  // An optional ability of the backend. It comes before delivery, so a failed refresh ends the
  // call with no invitation handed over.
  if (auto* refresher = dynamic_cast<uploadProjectionRefresher*>(Backend.get())) {
    if (base::Error err = refresher->RefreshUploadProjection(ctx)) return base::Fail(err);
  }
  base::Result<std::int64_t> delivered = deliver(ctx, *issued);
  if (!delivered) return base::Fail(delivered.error());
  v1::UploadChannelResult result = channelResult(issued->record);
  result.recipient_deliveries = *delivered;
  result.upload_repo_url = shelf->URL;
  result.trash_repo_id = trash->RepoID;
  result.trash_repo_url = trash->URL;
  return result;
}

// Changes recipients, the one-time code requirement, the collision policy and, when invitations
// are managed, the message. Repositories, slug and kind are carried over from the stored manifest,
// so nothing is provisioned here.
base::Result<v1::UploadChannelResult> ChannelUploadService::Update(
    const base::Context& ctx, const std::string& operation_id, const std::string& realm,
    const std::string& channel_id, const v1::UploadChannelDeclaration& declaration) const {
  // A message or a resend without manage_invitations is refused and not ignored, so the caller
  // does not believe that it took effect.
  if (!declaration.manage_invitations &&
      (!declaration.invitation_message.empty() || declaration.resend_invitations)) {
    return base::Fail(ErrUploadChannelRejected);
  }
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<channel::UploadRecord> stored = Channels->GetUpload(channel_id);
  if (!stored) return base::Fail(classifyUploadError(stored.error()));
  // A record without a manifest has nothing to carry over and is reported as not found.
  if (!stored->Manifest) return base::Fail(classifyUploadError(channel::ErrNotFound));
  const manifest::Upload& current = *stored->Manifest;
  const std::string kind = manifest::NormalizeKind(current.Kind);
  // The kind is fixed at creation. An empty one means no change; a different one is refused.
  if (!declaration.kind.empty() && declaration.kind != kind) {
    return base::Fail(rejected(manifest::ErrKind.text()));
  }
  manifest::Upload upload;
  // Without manage_invitations the stored message is kept. With it the declared one is taken as it
  // is, so an empty message clears the old one.
  upload.InvitationMessage =
      declaration.manage_invitations ? declaration.invitation_message : current.InvitationMessage;
  upload.OwnerRealm = realm;
  upload.AuthorityRepoID = current.AuthorityRepoID;
  upload.UploadRepoID = current.UploadRepoID;
  upload.Slug = current.Slug;
  upload.Kind = kind;
  // The declared list stands for the full set of recipients; it is not merged here with the stored
  // one.
  upload.Recipients = declaration.recipients;
  upload.RequireOTP = declaration.require_otp;
  // An empty policy falls back to deny, not to the policy stored before.
  upload.Collision = declaration.collision_policy.empty() ? std::string(kDenyPolicy)
                                                          : declaration.collision_policy;
  // Both calls return the record together with the tokens they issued, so delivery below is the
  // same for an update and a resend.
  base::Result<channel::Issued<channel::UploadRecord>> issued =
      declaration.resend_invitations
          ? Channels->ResendUpload(operation_id, realm, channel_id, upload)
          : Channels->UpdateUpload(operation_id, realm, channel_id, std::move(upload));
  if (!issued) return base::Fail(classifyUploadError(issued.error()));
  base::Result<std::int64_t> delivered = deliver(ctx, *issued);
  if (!delivered) return base::Fail(delivered.error());
  v1::UploadChannelResult result = channelResult(issued->record);
  result.recipient_deliveries = *delivered;
  return result;
}

// The realm goes to the store along with the channel id, and the refusals it returns become
// rejections. No tokens are issued, so the deliverer is not needed.
base::Result<v1::UploadChannelResult> ChannelUploadService::Revoke(
    const base::Context&, const std::string& realm, const std::string& channel_id) const {
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<channel::UploadRecord> record = Channels->RevokeUpload(realm, channel_id);
  if (!record) return base::Fail(classifyUploadError(record.error()));
  return channelResult(*record);
}

// Acts on the channel record through the store alone; the backend is not called, so this method
// removes no repository.
base::Result<v1::UploadChannelResult> ChannelUploadService::Delete(
    const base::Context&, const std::string& realm, const std::string& channel_id) const {
  if (!Channels) return base::Fail(kStoreUnavailable);
  base::Result<channel::UploadRecord> record = Channels->DeleteUpload(realm, channel_id);
  if (!record) return base::Fail(classifyUploadError(record.error()));
  return channelResult(*record);
}

// Lists the accepted files of one channel for its owner and returns the channel id with them.
base::Result<std::pair<std::string, std::vector<v1::ShelfItem>>> ChannelUploadService::ListShelf(
    const base::Context&, const std::string& realm, const std::string& channel_id) const {
  if (!Channels) return base::Fail(kIncomplete);
  base::Result<channel::UploadRecord> record = Channels->GetUpload(channel_id);
  if (!record) return base::Fail(classifyUploadError(record.error()));
  // ListAccepted takes no realm, so ownership has to be settled here first. The check for an empty
  // owner keeps a record without an owner from matching an empty realm.
  if (record->OwnerRealm.empty() || record->OwnerRealm != realm) {
    return base::Fail(classifyUploadError(channel::ErrForbidden));
  }
  base::Result<std::vector<channel::Accepted>> receipts = Channels->ListAccepted(channel_id);
  if (!receipts) return base::Fail(receipts.error());
  std::vector<v1::ShelfItem> items;
  items.reserve(receipts->size());
  for (const channel::Accepted& a : *receipts) {
    // Filled by position: the values must stay in the order in which ShelfItem declares its
    // fields.
    items.push_back({a.UploadID, a.RepoPath, a.OriginalName, a.Size, a.SHA256, a.Revision,
                     base::FormatRFC3339(a.AcceptedAt)});
  }
  return std::pair{channel_id, std::move(items)};
}

base::Result<v1::ListQuarantineResult> ChannelUploadService::ListQuarantine(
    const base::Context&, const std::string& realm) const {
  v1::ListQuarantineResult result;
  // Without a trash root there is no quarantine to show: the answer is an empty success with no
  // message.
  if (TrashRoot.empty()) return result;
  // The clock reading is passed in, so the remaining hours and the purge both refer to the same
  // moment.
  base::Result<uploadworker::WaitingList> waiting =
      rejectionStorage(TrashRoot).ListWaiting(realm, now());
  if (!waiting) return base::Fail(waiting.error());
  for (const uploadworker::WaitingEntry& w : waiting->Entries) {
    result.items.push_back({w.Entry.UploadID, w.Entry.OriginalName, w.Entry.Size, w.Entry.AVVerdict,
                            base::FormatRFC3339(w.Entry.ReceivedAt), w.RemainingHours});
  }
  for (const uploadworker::PurgedItem& p : waiting->Purged) {
    result.purged.push_back({p.UploadID, p.OriginalName, base::FormatRFC3339(p.PurgedAt)});
  }
  // Built from the purges reported by this call: two of them give "Usunięto z kwarantanny 2 pliki
  // po 48 godzinach.", none gives an empty message.
  result.message = quarantinePurgeMessage(static_cast<std::int64_t>(result.purged.size()));
  return result;
}

// Hides one waiting file of the realm and returns its id as confirmation. Storage errors pass
// through without becoming rejections.
base::Result<std::string> ChannelUploadService::HideQuarantine(const base::Context&,
                                                               const std::string& realm,
                                                               const std::string& upload_id) const {
  if (base::Error err = rejectionStorage(TrashRoot).HideWaiting(realm, upload_id, now())) {
    return base::Fail(err);
  }
  return upload_id;
}

base::Result<v1::FetchQuarantineResult> ChannelUploadService::FetchQuarantine(
    const base::Context&, const std::string& realm, const std::string& upload_id) const {
  base::Result<uploadworker::Reaper::Fetched> fetched =
      rejectionStorage(TrashRoot).FetchWaiting(realm, upload_id, now());
  if (!fetched) return base::Fail(fetched.error());
  // A payload of exactly the limit still passes. The check comes before the copy below, so an
  // oversized file is not held in memory twice.
  if (fetched->Payload.size() > v1::kMaxQuarantinePayloadBytes) {
    return base::Fail(base::Error::New("quarantine payload exceeds 64 MiB"));
  }
  v1::FetchQuarantineResult result;
  result.upload_id = fetched->Entry.UploadID;
  result.original_name = fetched->Entry.OriginalName;
  result.payload.assign(fetched->Payload.begin(), fetched->Payload.end());
  result.remaining_hours = fetched->RemainingHours;
  return result;
}

}  // namespace torvex::repoworker
