// The upload channel operations on the channel store.
#include <algorithm>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/stored_file.hpp"
#include "public-shares/channel/tokens.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::channel {

namespace {

// These strings are stored in the record files, so a changed spelling would no longer match
// records already on disk. A channel starts active and moves to revoked or deleted; no method here
// sets it back to active.
constexpr std::string_view kActive = "active";
constexpr std::string_view kRevoked = "revoked";
constexpr std::string_view kDeleted = "deleted";
constexpr std::string_view kDenyPolicy = "deny";

// The function-local static is built on first use, so the error does not depend on the
// initialization order of other source files.
const base::Error& errOperationID() {
  static const base::Error err = base::Error::New("upload channel operation_id must be UUID");
  return err;
}

const base::Error& errDuplicate() {
  static const base::Error err =
      base::Error::New("upload channel recipient list contains duplicate address");
  return err;
}

// Channel and operation ids name files: the identifier form of the UUID
// parser, which refuses framing characters that would leave the directory
// or cut the name.
bool validChannelID(std::string_view id) { return base::ParseUuidIdentifier(id).has_value(); }

// Has to run before the policy check: an empty Collision becomes "deny" and passes, while another
// value is left alone and refused with ErrPolicy.
void defaultPolicy(manifest::Upload& declaration) {
  if (declaration.Collision.empty()) declaration.Collision = std::string(kDenyPolicy);
}

}  // namespace

// Applies the same schema and channel id checks as parseUploadRecord, and the size limit
// loadUploadPath reads with. A record that failed them would be written but could not be loaded
// again.
base::Error Store::writeUploadRecord(const UploadRecord& record) const {
  if (record.Schema != kUploadRecordSchema || record.ChannelID.empty()) {
    return base::Error::New("upload channel record would not read back");
  }
  return atomicJSON(uploadRecordPath(record.ChannelID), 0600, record, kRecordLimit);
}

// A malformed channel id is reported like a missing channel, before a path is built from it. Takes
// no lock: callers already hold mu.
base::Result<UploadRecord> Store::loadUpload(const std::string& channel_id) const {
  if (!validChannelID(channel_id)) return base::Fail(ErrNotFound);
  return loadUploadPath(uploadRecordPath(channel_id));
}

// Reserves the address alias/slug for a channel without writing a channel record. The slug::Path
// call is there for its error alone; the path it returns is not used.
base::Error Store::ReserveAddress(const std::string& channel_id, const std::string& owner_realm,
                                  const std::string& alias, const std::string& slug) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return err;
  if (!validChannelID(channel_id)) return errOperationID();
  if (base::Result<std::string> address = slug::Path(alias, slug); !address) {
    return address.error();
  }
  return ensureReservation({std::string(kSlugReservationSchema), owner_realm,
                            std::string(base::TrimSpace(alias)), slug, channel_id, now()});
}

// The operation id doubles as the channel id, which makes creation repeatable. A first call with
// id X writes the record for X; a second call with X and the same declaration finds that record
// and returns it with its deliveries instead of making another channel.
base::Result<Issued<UploadRecord>> Store::CreateUpload(const std::string& operation_id,
                                                       const std::string& requester_realm,
                                                       manifest::Upload declaration) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!validChannelID(operation_id)) return base::Fail(errOperationID());
  if (declaration.OwnerRealm != requester_realm) return base::Fail(ErrForbidden);
  defaultPolicy(declaration);
  if (declaration.Collision != kDenyPolicy) return base::Fail(ErrPolicy);
  if (base::Error err = declaration.Validate()) return base::Fail(err);
  if (Authority->OwnsActiveRepository(requester_realm, declaration.AuthorityRepoID)) {
    return base::Fail(ErrForbidden);
  }
  base::Result<std::string> held_alias = Authority->ActiveRealmAlias(requester_realm);
  if (!held_alias) return base::Fail(ErrForbidden);
  // Trimmed once here, so that the address check, the reservation and the record all use the same
  // alias.
  const std::string alias(base::TrimSpace(*held_alias));
  if (base::Result<std::string> address = slug::Path(alias, declaration.Slug); !address) {
    return base::Fail(address.error());
  }
  base::Result<UploadRecord> stored = loadUpload(operation_id);
  if (stored) {
    // A repeat counts as the same request only while the channel is active and its declaration
    // matches. A deleted channel keeps its file but has no Manifest, so its operation id ends here
    // and cannot create a channel again.
    if (!stored->Manifest || stored->State != kActive ||
        !sameUpload(*stored->Manifest, declaration)) {
      return base::Fail(ErrRecordConflict);
    }
    // The deliveries are built before the record is moved into the result; after the move, stored
    // holds nothing usable.
    std::vector<Delivery> deliveries = uploadDeliveriesForEpoch(*stored, operation_id);
    return Issued<UploadRecord>{*std::move(stored), std::move(deliveries)};
  }
  // Only a missing file means that the id is free. A damaged or unreadable record stops the call
  // here, so it is not overwritten.
  if (!stored.error().is(ErrNotFound)) return base::Fail(stored.error());
  // Reserved before the record is written, so no record is created here without its address. If a
  // later step fails, the reservation stays, bound to this operation id. ensureReservation is
  // called directly because ReserveAddress would lock mu a second time.
  if (base::Error err = ensureReservation({std::string(kSlugReservationSchema), requester_realm,
                                           alias, declaration.Slug, operation_id, now()})) {
    return base::Fail(err);
  }
  // A new channel has no earlier credentials, hence the empty list, and the operation id is passed
  // both as channel id and as the id of the issuing operation.
  base::Result<IssuedCredentials> issued =
      issueRecipients(operation_id, operation_id, declaration.Recipients, {}, kUploadTokenLabel,
                      errDuplicate());
  if (!issued) return base::Fail(issued.error());
  UploadRecord record;
  record.Schema = std::string(kUploadRecordSchema);
  record.ChannelID = operation_id;
  record.OwnerRealm = requester_realm;
  record.Alias = alias;
  record.Slug = declaration.Slug;
  record.State = std::string(kActive);
  // The declaration is moved from here on, so its slug and recipients have to be read above this
  // line.
  record.Manifest = std::move(declaration);
  record.Recipients = std::move(issued->credentials);
  record.CreatedAt = now();
  record.UpdatedAt = record.CreatedAt;
  // Deliveries are returned only once their credentials are on disk; a failed write returns the
  // error and no deliveries.
  if (base::Error err = writeUploadRecord(record)) return base::Fail(err);
  return Issued<UploadRecord>{std::move(record), std::move(issued->deliveries)};
}

// Replaces the manifest and credentials of an active channel. The checks run from ownership to
// state to declaration, so a realm that does not own the channel learns neither its state nor
// whether the declaration fits.
base::Result<Issued<UploadRecord>> Store::UpdateUpload(const std::string& operation_id,
                                                       const std::string& requester_realm,
                                                       const std::string& channel_id,
                                                       manifest::Upload declaration) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!validChannelID(operation_id)) return base::Fail(errOperationID());
  base::Result<UploadRecord> stored = loadUpload(channel_id);
  if (!stored) return base::Fail(stored.error());
  // Deletion removes the Manifest, so a deleted channel ends here with ErrForbidden. A revoked one
  // keeps its Manifest and reaches the state check, which gives ErrInactive.
  if (!stored->Manifest || stored->Manifest->OwnerRealm != requester_realm) {
    return base::Fail(ErrForbidden);
  }
  if (stored->State != kActive) return base::Fail(ErrInactive);
  defaultPolicy(declaration);
  const manifest::Upload& current = *stored->Manifest;
  // Owner, repositories and slug are fixed at creation. The record's own OwnerRealm, Alias and
  // Slug are carried over unchanged below, and this check keeps them in step with the new
  // manifest.
  if (declaration.OwnerRealm != requester_realm ||
      declaration.AuthorityRepoID != current.AuthorityRepoID ||
      declaration.UploadRepoID != current.UploadRepoID || declaration.Slug != current.Slug) {
    return base::Fail(ErrRecordConflict);
  }
  if (declaration.Collision != kDenyPolicy) return base::Fail(ErrPolicy);
  if (base::Error err = declaration.Validate()) return base::Fail(err);
  if (Authority->OwnsActiveRepository(requester_realm, declaration.AuthorityRepoID)) {
    return base::Fail(ErrForbidden);
  }
  // An unchanged declaration writes nothing and leaves UpdatedAt alone. A repeat of an update that
  // was already stored also ends here and gets the deliveries for its operation id.
  if (sameUpload(current, declaration)) {
    std::vector<Delivery> deliveries = uploadDeliveriesForEpoch(*stored, operation_id);
    return Issued<UploadRecord>{*std::move(stored), std::move(deliveries)};
  }
  // Unlike creation, this passes the stored credentials along with the new recipients, and the
  // operation id differs from the channel id. The returned list replaces the stored one as a
  // whole.
  base::Result<IssuedCredentials> issued =
      issueRecipients(stored->ChannelID, operation_id, declaration.Recipients,
                      stored->Recipients, kUploadTokenLabel, errDuplicate());
  if (!issued) return base::Fail(issued.error());
  // current refers into *stored, so it must not be read after this move. CreatedAt and the address
  // fields come along with the old record.
  UploadRecord record = *std::move(stored);
  record.Manifest = std::move(declaration);
  record.Recipients = std::move(issued->credentials);
  record.UpdatedAt = now();
  if (base::Error err = writeUploadRecord(record)) return base::Fail(err);
  return Issued<UploadRecord>{std::move(record), std::move(issued->deliveries)};
}

// Builds deliveries for the stored record again and writes nothing. The caller has to present the
// declaration as stored: a different one is a conflict, so a resend cannot act as an update.
base::Result<Issued<UploadRecord>> Store::ResendUpload(
    const std::string& operation_id, const std::string& requester_realm,
    const std::string& channel_id, const manifest::Upload& declaration) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!validChannelID(operation_id)) return base::Fail(errOperationID());
  base::Result<UploadRecord> stored = loadUpload(channel_id);
  if (!stored) return base::Fail(stored.error());
  if (!stored->Manifest || stored->OwnerRealm != requester_realm ||
      stored->Manifest->OwnerRealm != requester_realm) {
    return base::Fail(ErrForbidden);
  }
  if (stored->State != kActive) return base::Fail(ErrInactive);
  if (Authority->OwnsActiveRepository(requester_realm, stored->Manifest->AuthorityRepoID)) {
    return base::Fail(ErrForbidden);
  }
  if (!sameUpload(*stored->Manifest, declaration)) return base::Fail(ErrRecordConflict);
  // The record moves first, so the deliveries must be built from out.record and no longer from
  // stored.
  Issued<UploadRecord> out{*std::move(stored), {}};
  // No epoch is given here, whereas create and update ask for the deliveries of one operation id.
  out.deliveries = uploadDeliveriesForEpoch(out.record, std::nullopt);
  // Set on the returned copy alone; json_members leaves this field out, so it would not reach the
  // file even if the record were written.
  out.record.MailOperationID = operation_id;
  return out;
}

// Scans the whole channel directory and keeps the realm's channels for one authority repository.
// Revoked channels are listed, deleted ones are not.
base::Result<std::vector<UploadRecord>> Store::ListOwnedUploads(
    const std::string& requester_realm, const std::string& authority_repo_id) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!base::ParseUuid(requester_realm)) return base::Fail(ErrForbidden);
  if (!base::ParseUuid(authority_repo_id)) return base::Fail(ErrNotFound);
  if (Authority->OwnsActiveRepository(requester_realm, authority_repo_id)) {
    return base::Fail(ErrForbidden);
  }
  const std::string dir = base::JoinPath(Root, kUploadChannelsDir);
  std::vector<UploadRecord> records;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // A missing directory gives an empty list, not an error; other read failures are passed on.
    if (entries.error().is(base::ErrNotExist)) return records;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    // A file this release cannot read lists for nobody, rather than hiding
    // every realm's channels.
    base::Result<UploadRecord> record = loadUploadPath(base::JoinPath(dir, entry.name));
    if (!record) continue;
    if (record->OwnerRealm == requester_realm && record->Manifest &&
        record->Manifest->AuthorityRepoID == authority_repo_id && record->State != kDeleted) {
      records.push_back(*std::move(record));
    }
  }
  // Newest update first, with the channel id settling ties so that the result does not follow
  // directory order. With A updated at 10:00 and B and C both at 12:00, the order is B, C, A.
  std::sort(records.begin(), records.end(), [](const UploadRecord& a, const UploadRecord& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ChannelID < b.ChannelID;
  });
  return records;
}

// Marks the channel revoked but keeps its manifest and recipients, so that it can still be listed
// and later deleted by its owner.
base::Result<UploadRecord> Store::RevokeUpload(const std::string& requester_realm,
                                               const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<UploadRecord> record = loadUpload(channel_id);
  if (!record) return base::Fail(record.error());
  if (!record->Manifest || record->Manifest->OwnerRealm != requester_realm) {
    return base::Fail(ErrForbidden);
  }
  if (record->State == kDeleted) return base::Fail(ErrNotFound);
  // A repeated revocation succeeds without a write, so RevokedAt keeps the time of the first one.
  if (record->State == kRevoked) return record;
  record->State = std::string(kRevoked);
  record->UpdatedAt = now();
  // Copied instead of calling now() again, so both fields hold the same instant.
  record->RevokedAt = record->UpdatedAt;
  if (base::Error err = writeUploadRecord(*record)) return base::Fail(err);
  return record;
}

// Leaves a tombstone instead of removing the file: manifest and credentials go, while the id,
// owner, address and times stay. Active and revoked channels can both be deleted.
base::Result<UploadRecord> Store::DeleteUpload(const std::string& requester_realm,
                                               const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<UploadRecord> record = loadUpload(channel_id);
  if (!record) return base::Fail(record.error());
  // The presence of the Manifest tells a first deletion from a repeated one.
  if (record->Manifest) {
    if (record->Manifest->OwnerRealm != requester_realm) return base::Fail(ErrForbidden);
    record->State = std::string(kDeleted);
    record->UpdatedAt = now();
    record->DeletedAt = record->UpdatedAt;
    record->Manifest.reset();
    record->Recipients.clear();
    if (base::Error err = writeUploadRecord(*record)) return base::Fail(err);
    return record;
  }
  // With the Manifest gone, the record's own OwnerRealm proves ownership, so the owner can repeat
  // a deletion and gets the first DeletedAt back. Another realm is refused.
  if (record->State == kDeleted && record->OwnerRealm == requester_realm) return record;
  return base::Fail(ErrForbidden);
}

// Returns the record whatever its state, tombstones included, and takes no requester; a caller
// that cares has to check State and OwnerRealm itself.
base::Result<UploadRecord> Store::GetUpload(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  return loadUpload(channel_id);
}

// Finds the realm from the reservations filed under the alias; the first usable one decides, and
// the rest are not compared with it.
base::Result<std::string> Store::OwnerRealmForAlias(const std::string& given) const {
  const std::string_view alias = base::TrimSpace(given);
  // An empty alias would name the addresses directory itself.
  if (alias.empty()) return base::Fail(ErrNotFound);
  // The alias comes from the operator's command line and names a directory
  // below addresses/: anything that would read another directory finds
  // nothing.
  if (alias == "." || alias == ".." ||
      alias.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(ErrNotFound);
  }
  std::lock_guard<std::mutex> lock(mu);
  const std::string dir = Root + "/addresses/" + std::string(alias);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().is(base::ErrNotExist)) return base::Fail(ErrNotFound);
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    base::Result<std::string> text = readStoredFile(base::JoinPath(dir, entry.name), kRecordLimit);
    // A file that cannot be read or parsed is passed over, so one damaged reservation does not
    // hide the others.
    if (!text) continue;
    base::Result<slugReservation> reservation = parseSlugReservation(*text);
    // The alias inside the file must match as well; being in the right directory is not enough.
    if (!reservation || reservation->OwnerRealm.empty() || reservation->Alias != alias) continue;
    return reservation->OwnerRealm;
  }
  return base::Fail(ErrNotFound);
}

}  // namespace torvex::publicshares::channel
