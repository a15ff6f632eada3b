// The share channel operations: create, update, re-send, list, revoke,
// delete and delete a whole realm.
#include <algorithm>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/tokens.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::channel {

namespace {

// These words are stored in the records, and ResolveAddress compares with the literal "active". A
// changed spelling would make existing channels unreachable.
constexpr std::string_view kActive = "active";
constexpr std::string_view kRevoked = "revoked";
constexpr std::string_view kDeleted = "deleted";

const base::Error& errOperationID() {
  static const base::Error err = base::Error::New("public share operation_id must be UUID");
  return err;
}

// Handed to issueRecipients, which makes the credentials, as the error for a repeated address.
const base::Error& errDuplicate() {
  static const base::Error err =
      base::Error::New("public share recipient list contains duplicate address");
  return err;
}

// Invited recipients satisfy the policy as well as a password does; only a share with neither is
// refused, and only when the store demands protection.
bool policyRefuses(const Store& store, const manifest::Share& declaration) {
  return store.PasswordRequired && declaration.Recipients.empty() && declaration.Password.empty();
}

// Keeps the id, the owner realm and the address but drops the declaration and the credentials. The
// owner realm has to stay because DeleteRealm finds records by it, and the absent declaration is
// how deleteLocked recognises a repeated delete.
void tombstone(Record& record, base::Time at) {
  record.State = std::string(kDeleted);
  record.UpdatedAt = at;
  record.DeletedAt = at;
  record.Manifest.reset();
  record.Recipients.clear();
}

// The records of channels/ that load, in file name order, and the first
// failure among the others (naming the file). With `strict` the first
// failure ends the scan with the reader's own error instead.
struct Scan {
  std::vector<std::pair<std::string, Record>> records;
  // Stays empty when every file loads. ListOwned ignores it, while DeleteRealm returns it.
  base::Error first_failure;
};

base::Result<Scan> scanChannels(const std::string& root, bool strict = false) {
  const std::string dir = base::JoinPath(root, kChannelsDir);
  Scan scan;
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // No directory yet means no channels, which is an empty result and not a failure.
    if (entries.error().is(base::ErrNotExist)) return scan;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    // Directories and names without the .json ending are passed over without counting as failures.
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    const std::string path = base::JoinPath(dir, entry.name);
    base::Result<Record> record = loadPath(path);
    if (!record) {
      if (strict) return base::Fail(record.error());
      // Later failures are dropped. With a.json good, b.json and c.json damaged and d.json good,
      // the scan returns the records of a and d and the failure of b.
      if (!scan.first_failure) scan.first_failure = record.error().wrap(path);
      continue;
    }
    scan.records.emplace_back(path, *std::move(record));
  }
  return scan;
}

void sortNewestFirst(std::vector<Record>& records) {
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    // Equal times fall back to the id. std::sort does not keep the order of equal elements, so
    // without this the list could change between calls.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ChannelID < b.ChannelID;
  });
}

}  // namespace

base::Error Store::writeRecord(const std::string& path, const Record& record) const {
  // What is stored must read back.
  if (base::Error err = validateRecord(record)) {
    return base::Wrapf(err, "public share channel record would not read back: {}");
  }
  return atomicJSON(path, 0600, record, kShareRecordLimit);
}

base::Result<Record> Store::load(const std::string& channel_id) const {
  // The id becomes a file name, so anything but the canonical spelling is answered as not found
  // before a path is made.
  if (!base::IsCanonicalUuid(channel_id)) return base::Fail(ErrNotFound);
  return loadPath(recordPath(channel_id));
}

// The operation id becomes the channel id, which makes a retry safe: the second call finds the
// record of the first. All checks of the request come before the first write.
base::Result<Issued<Record>> Store::Create(const std::string& operation_id,
                                           const std::string& requester_realm,
                                           manifest::Share declaration) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!base::IsCanonicalUuid(operation_id)) return base::Fail(errOperationID());
  if (declaration.OwnerRealm != requester_realm) return base::Fail(ErrForbidden);
  if (base::Error err = declaration.Validate()) return base::Fail(err);
  if (policyRefuses(*this, declaration)) return base::Fail(ErrPolicy);
  if (Authority->OwnsActiveRepository(requester_realm, declaration.RepoID)) {
    return base::Fail(ErrForbidden);
  }
  base::Result<std::string> held_alias = Authority->ActiveRealmAlias(requester_realm);
  if (!held_alias) return base::Fail(ErrForbidden);
  // The alias comes from the authority, not from the request, and is trimmed before it goes into
  // the address and the record.
  const std::string alias(base::TrimSpace(*held_alias));
  if (base::Result<std::string> address = slug::Path(alias, declaration.Slug); !address) {
    return base::Fail(address.error());
  }

  // A retry is recognised before the channel limit is tested, so repeating a request that already
  // succeeded is not refused in a realm that is now full.
  base::Result<Record> stored = loadPath(recordPath(operation_id));
  if (stored) {
    // The same id with another declaration is a conflict. If the first call declared the slug
    // "photos", a second one declaring "drop" fails, and so does a retry after the share was
    // revoked or deleted.
    if (stored->State != kActive || !stored->Manifest ||
        !sameDeclaration(*stored->Manifest, declaration)) {
      return base::Fail(ErrRecordConflict);
    }
    // Worked out before the return, which moves the record away.
    std::vector<Delivery> deliveries = deliveriesForEpoch(*stored, operation_id);
    return Issued<Record>{*std::move(stored), std::move(deliveries)};
  }
  // Only an absent record allows a new channel. A damaged file stops the call, so it is not
  // overwritten.
  if (!stored.error().is(ErrNotFound)) return base::Fail(stored.error());

  // Zero or a negative number means no limit. With a limit of 5, a count of 4 lets one more
  // channel in and a count of 5 refuses it.
  if (MaxChannelsPerRealm > 0) {
    base::Result<std::int64_t> count = channelCount(requester_realm);
    if (!count) return base::Fail(count.error());
    if (*count >= MaxChannelsPerRealm) return base::Fail(ErrPolicy);
  }
  slugReservation want{std::string(kSlugReservationSchema), requester_realm, alias,
                       declaration.Slug, operation_id, now()};
  // The address is reserved before the record is written. If a later step fails, the reservation
  // leads to no record and ResolveAddress answers not found.
  if (base::Error err = ensureReservation(want)) return base::Fail(err);
  // The first id is the channel and the second the epoch of the credentials, equal for a new
  // channel. The empty list says that there are no earlier credentials.
  base::Result<IssuedCredentials> issued =
      issueRecipients(operation_id, operation_id, declaration.Recipients, {}, kShareTokenLabel,
                      errDuplicate());
  if (!issued) return base::Fail(issued.error());

  Record record;
  record.Schema = std::string(kShareRecordSchema);
  record.ChannelID = operation_id;
  record.OwnerRealm = requester_realm;
  record.RepoID = declaration.RepoID;
  record.Alias = alias;
  record.Slug = declaration.Slug;
  record.State = std::string(kActive);
  record.Manifest = std::move(declaration);
  record.Recipients = std::move(issued->credentials);
  record.CreatedAt = now();
  // Copied rather than read again from the clock, so a new record has two equal times.
  record.UpdatedAt = record.CreatedAt;
  // The deliveries are handed out only after this write succeeds, so no invitation is returned for
  // a channel that was not stored.
  if (base::Error err = writeRecord(recordPath(operation_id), record)) return base::Fail(err);
  return Issued<Record>{std::move(record), std::move(issued->deliveries)};
}

// Takes the lock for update, which expects the mutex to be held already.
base::Result<Issued<Record>> Store::UpdateInvitationOptions(
    const std::string& operation_id, const std::string& requester_realm,
    const std::string& channel_id, manifest::Share declaration, bool preserve_password,
    bool manage_invitations) const {
  std::lock_guard<std::mutex> lock(mu);
  return update(operation_id, requester_realm, channel_id, std::move(declaration),
                preserve_password, manage_invitations);
}

base::Result<Issued<Record>> Store::update(const std::string& operation_id,
                                           const std::string& requester_realm,
                                           const std::string& channel_id,
                                           manifest::Share declaration, bool preserve_password,
                                           bool manage_invitations) const {
  if (base::Error err = validate()) return base::Fail(err);
  if (!base::IsCanonicalUuid(operation_id)) return base::Fail(errOperationID());
  base::Result<Record> stored = load(channel_id);
  if (!stored) return base::Fail(stored.error());
  if (!stored->Manifest || stored->Manifest->OwnerRealm != requester_realm) {
    return base::Fail(ErrForbidden);
  }
  if (stored->State != kActive) return base::Fail(ErrInactive);
  // Refers into the stored record, so it must not be used once that record is moved from further
  // down.
  const manifest::Share& current = *stored->Manifest;
  // The owner, the repository and the slug are fixed for the life of a channel. Changing the slug
  // would also leave its reservation pointing at the old address.
  if (declaration.OwnerRealm != requester_realm || declaration.RepoID != current.RepoID ||
      declaration.Slug != current.Slug) {
    return base::Fail(ErrRecordConflict);
  }
  // Keeping the password is possible only for a declaration that names neither recipients nor a
  // password; otherwise the request contradicts itself. The copy comes before the policy check, so
  // a kept password satisfies the policy.
  if (preserve_password) {
    if (!declaration.Recipients.empty() || !declaration.Password.empty()) {
      return base::Fail(ErrRecordConflict);
    }
    declaration.Password = current.Password;
  }
  // Without that flag a message in the request is ignored and the stored one stays.
  if (!manage_invitations) declaration.InvitationMessage = current.InvitationMessage;
  if (base::Error err = declaration.Validate()) return base::Fail(err);
  if (policyRefuses(*this, declaration)) return base::Fail(ErrPolicy);
  if (Authority->OwnsActiveRepository(requester_realm, declaration.RepoID)) {
    return base::Fail(ErrForbidden);
  }
  // Nothing is written and UpdatedAt stays the same. A retried update lands here because its
  // declaration is already stored, and it gets back the deliveries that belong to its operation
  // id.
  if (sameDeclaration(current, declaration)) {
    std::vector<Delivery> deliveries = deliveriesForEpoch(*stored, operation_id);
    return Issued<Record>{*std::move(stored), std::move(deliveries)};
  }
  // The earlier credentials go in along with the new list, and the operation id serves as the
  // epoch. The channel id stays the one the record was created with.
  base::Result<IssuedCredentials> issued =
      issueRecipients(stored->ChannelID, operation_id, declaration.Recipients,
                      stored->Recipients, kShareTokenLabel, errDuplicate());
  if (!issued) return base::Fail(issued.error());
  Record record = *std::move(stored);
  record.Manifest = std::move(declaration);
  record.Recipients = std::move(issued->credentials);
  record.UpdatedAt = now();
  if (base::Error err = writeRecord(recordPath(record.ChannelID), record)) {
    return base::Fail(err);
  }
  return Issued<Record>{std::move(record), std::move(issued->deliveries)};
}

// Changes nothing on disk. The declaration must match the stored one, so a caller with an outdated
// view of the share gets a conflict instead of sending mail.
base::Result<Issued<Record>> Store::Resend(const std::string& operation_id,
                                           const std::string& requester_realm,
                                           const std::string& channel_id,
                                           const manifest::Share& declaration) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!base::ParseUuid(operation_id)) return base::Fail(errOperationID());
  base::Result<Record> stored = load(channel_id);
  if (!stored) return base::Fail(stored.error());
  if (!stored->Manifest || stored->OwnerRealm != requester_realm ||
      stored->Manifest->OwnerRealm != requester_realm) {
    return base::Fail(ErrForbidden);
  }
  if (stored->State != kActive) return base::Fail(ErrInactive);
  if (Authority->OwnsActiveRepository(requester_realm, stored->RepoID)) {
    return base::Fail(ErrForbidden);
  }
  // A share without recipients has nobody to send to.
  if (stored->Recipients.empty()) return base::Fail(ErrPolicy);
  if (!sameDeclaration(*stored->Manifest, declaration)) return base::Fail(ErrRecordConflict);
  Issued<Record> out{*std::move(stored), {}};
  // No epoch is named here, unlike in Create and update, where only one operation's deliveries are
  // asked for.
  out.deliveries = deliveriesForEpoch(out.record, std::nullopt);
  // Set only on the returned copy; the stored record does not receive it.
  out.record.MailOperationID = operation_id;
  return out;
}

base::Result<std::vector<Record>> Store::ListOwned(const std::string& requester_realm,
                                                   const std::string& repo_id) const {
  std::lock_guard<std::mutex> lock(mu);
  if (base::Error err = validate()) return base::Fail(err);
  if (!base::ParseUuid(requester_realm)) return base::Fail(ErrForbidden);
  if (!base::ParseUuid(repo_id)) return base::Fail(ErrNotFound);
  if (Authority->OwnsActiveRepository(requester_realm, repo_id)) return base::Fail(ErrForbidden);
  // A file that does not load lists for nobody (see channelCount).
  base::Result<Scan> scan = scanChannels(Root);
  if (!scan) return base::Fail(scan.error());
  std::vector<Record> records;
  for (auto& [path, record] : scan->records) {
    // Revoked shares stay in the list, and only tombstones are left out.
    if (record.OwnerRealm == requester_realm && record.RepoID == repo_id &&
        record.State != kDeleted) {
      records.push_back(std::move(record));
    }
  }
  sortNewestFirst(records);
  return records;
}

base::Result<std::vector<Record>> Store::ListAll() const {
  std::lock_guard<std::mutex> lock(mu);
  // The scan is strict, so one damaged file fails the whole list. ListOwned goes on past such
  // files.
  base::Result<Scan> scan = scanChannels(Root, true);
  if (!scan) return base::Fail(scan.error());
  std::vector<Record> records;
  for (auto& [path, record] : scan->records) {
    if (record.State != kDeleted) records.push_back(std::move(record));
  }
  sortNewestFirst(records);
  return records;
}

base::Result<Record> Store::DeleteAsOperator(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  // An empty error means permission, so every record that still has a declaration can be deleted
  // this way, whoever owns it.
  return deleteLocked(channel_id, [](const Record&) { return base::Error(); });
}

// Takes away access but keeps the declaration, so the share still appears in the lists. A deleted
// share has no declaration and is answered with ErrForbidden.
base::Result<Record> Store::Revoke(const std::string& requester_realm,
                                   const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  base::Result<Record> record = load(channel_id);
  if (!record) return base::Fail(record.error());
  if (!record->Manifest || record->Manifest->OwnerRealm != requester_realm) {
    return base::Fail(ErrForbidden);
  }
  // A second revoke keeps the time of the first.
  if (record->State != kRevoked) {
    record->State = std::string(kRevoked);
    record->UpdatedAt = now();
    record->RevokedAt = record->UpdatedAt;
    if (base::Error err = writeRecord(recordPath(record->ChannelID), *record)) {
      return base::Fail(err);
    }
  }
  // Runs on a repeated call too, so a revoke whose mail removal failed can be completed by calling
  // it again.
  if (base::Error err = removeOutbox({record->ChannelID})) return base::Fail(err);
  return record;
}

base::Result<Record> Store::Delete(const std::string& requester_realm,
                                   const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu);
  return deleteLocked(channel_id, [&](const Record& record) -> base::Error {
    // Reads the declaration without a test, which holds because deleteLocked calls this only after
    // it has found one.
    if (record.Manifest->OwnerRealm != requester_realm) return ErrForbidden;
    return {};
  });
}

// The caller holds the mutex. The tombstone is stored before the mail is removed, so if the
// removal fails the share is already gone and a repeated call finishes the work.
base::Result<Record> Store::deleteLocked(const std::string& channel_id,
                                         const Permission& permitted) const {
  base::Result<Record> record = load(channel_id);
  if (!record) return base::Fail(record.error());
  if (!record->Manifest) {
    // Only a tombstone has no declaration: a repeated delete.
    if (base::Error err = removeOutbox({record->ChannelID})) return base::Fail(err);
    // Returned without asking for permission and with the original deletion time unchanged.
    return record;
  }
  if (base::Error err = permitted(*record)) return base::Fail(err);
  tombstone(*record, now());
  if (base::Error err = writeRecord(recordPath(record->ChannelID), *record)) {
    return base::Fail(err);
  }
  if (base::Error err = removeOutbox({record->ChannelID})) return base::Fail(err);
  return record;
}

base::Result<std::int64_t> Store::DeleteRealm(const std::string& owner_realm) const {
  std::lock_guard<std::mutex> lock(mu);
  if (!Root.starts_with('/')) {
    return base::Fail(base::Error::New("public share store root must be absolute"));
  }
  base::Result<Scan> scan = scanChannels(Root);
  if (!scan) return base::Fail(scan.error());
  // Every record that loads is changed and its mail removed before the
  // first failure is reported: one unreadable file must not keep the realm's
  // other shares live, and the failure makes the removal run again.
  base::Error failure = scan->first_failure;
  // Holds the channels of this realm whose mail must go, including those deleted earlier, in case
  // a previous run stopped before removing their mail.
  std::set<std::string> noted;
  std::int64_t changed = 0;
  for (auto& [path, record] : scan->records) {
    if (record.OwnerRealm != owner_realm) continue;
    // Comes before the write, so the mail is removed even for a share whose tombstone could not be
    // stored.
    noted.insert(record.ChannelID);
    // Already deleted records are not counted. If a first run deletes two shares and then reports
    // a failure, a clean second run returns 0.
    if (record.State == kDeleted) continue;
    tombstone(record, now());
    if (base::Error err = writeRecord(path, record)) {
      if (!failure) failure = err;
      continue;
    }
    ++changed;
  }
  base::Error removed = removeOutbox(noted);
  // A failure from the scan or from a write takes precedence over one from the mail removal, and
  // any failure replaces the count.
  if (!failure) failure = removed;
  if (failure) return base::Fail(failure);
  return changed;
}

}  // namespace torvex::publicshares::channel
