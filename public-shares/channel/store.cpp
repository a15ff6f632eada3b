/*
 * Holds the helpers that the store's operations share: file paths, bounded reads, atomic writes,
 * slug reservations, invitation credentials and the listing by repository. A channel is bound to
 * its slug through two reservation files that must agree. Invitation tokens are derived from
 * TokenKey, channel, epoch and address; records keep just their digests, so a later mailing
 * derives the same token again as long as the key is unchanged. Writers need the full
 * configuration that validate checks, while the listing asks only for a root and an authority.
 */
#include "public-shares/channel/store.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/hmac.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "public-shares/channel/stored_file.hpp"
#include "public-shares/channel/tokens.hpp"

namespace torvex::publicshares::channel {

const base::Error ErrNotFound = base::Error::New("public share channel not found");
const base::Error ErrForbidden = base::Error::New("public share channel is not owned by requester");
const base::Error ErrSlugTaken = base::Error::New("public share slug cannot be assigned");
const base::Error ErrInactive = base::Error::New("public share channel is not active");
const base::Error ErrRecordConflict =
    base::Error::New("public share channel conflicts with prior operation");
const base::Error ErrPolicy = base::Error::New("public share request exceeds host policy");

namespace {

constexpr std::size_t kMinTokenKeyBytes = 32;

}  // namespace

// Translates a missing file into ErrNotFound and leaves other errors alone, so callers such as
// ensureReservation can tell an absent record from an unreadable one.
base::Result<std::string> readStoredFile(const std::string& path, std::size_t limit) {
  base::Result<std::string> text = base::ReadRecordFile(path, limit);
  if (!text && text.error().is(base::ErrNotExist)) return base::Fail(ErrNotFound);
  return text;
}

std::string canonicalEmail(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

// A declaration that fails to encode equals nothing, not even itself, because both encodings must
// succeed before the texts are compared.
bool sameDeclaration(const manifest::Share& a, const manifest::Share& b) {
  base::Result<std::string> x = base::json::EncodeCompact(a);
  base::Result<std::string> y = base::json::EncodeCompact(b);
  return x && y && base::ConstantTimeEqual(*x, *y);
}

bool sameUpload(const manifest::Upload& a, const manifest::Upload& b) {
  base::Result<std::string> x = base::json::EncodeCompact(a);
  base::Result<std::string> y = base::json::EncodeCompact(b);
  return x && y && base::ConstantTimeEqual(*x, *y);
}

// Besides checking the configuration this creates the channels directory, so it can also fail with
// a file system error. A channel limit of 0 passes; a negative one does not.
base::Error Store::validate() const {
  if (!Root.starts_with('/') || !Authority || TokenKey.size() < kMinTokenKeyBytes ||
      MaxChannelsPerRealm < 0) {
    return base::Error::New("public share store is incomplete");
  }
  return durable::MkdirAll(base::JoinPath(Root, kChannelsDir), 0700);
}

base::Time Store::now() const { return Now ? Now() : base::Clock::SystemNow(); }

base::Error Store::atomicBytes(const std::string& path, mode_t mode, std::string_view bytes,
                               std::size_t limit) const {
  // Tested before any file is touched, so an oversized record leaves the previous one in place. A
  // text of exactly `limit` bytes is still written.
  if (bytes.size() > limit) {
    return base::Errorf("{}: record of {} bytes exceeds its limit of {}", path, bytes.size(),
                        limit);
  }
  durable::ReplaceOptions options;
  options.temp_prefix = ".public-share-";
  options.temp_suffix = ".tmp";
  options.mode = mode;
  options.parent_mode = 0700;
  return durable::ReplaceFile(path, bytes, options);
}

std::string Store::recordPath(std::string_view channel_id) const {
  return base::JoinPath(base::JoinPath(Root, kChannelsDir), std::string(channel_id) + ".json");
}

std::string Store::slugPath(std::string_view owner_realm, std::string_view slug) const {
  return Root + "/slugs/" + std::string(owner_realm) + "/" + std::string(slug) + ".json";
}

std::string Store::addressPath(std::string_view alias, std::string_view slug) const {
  return Root + "/addresses/" + std::string(alias) + "/" + std::string(slug) + ".json";
}

std::string Store::uploadRecordPath(std::string_view channel_id) const {
  return Root + "/" + kUploadChannelsDir + "/" + std::string(channel_id) + ".json";
}

base::Result<std::int64_t> Store::channelCount(const std::string& owner_realm) const {
  const std::string dir = base::JoinPath(Root, kChannelsDir);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // No channels directory yet means no channels, not a failure.
    if (entries.error().is(base::ErrNotExist)) return 0;
    return base::Fail(entries.error());
  }
  std::int64_t count = 0;
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    // A file this release cannot read (one of a newer release left by a
    // rollback, say) belongs to no realm here; it must not stop every
    // realm's creations.
    base::Result<Record> record = loadPath(base::JoinPath(dir, entry.name));
    // Revoked channels still count towards the realm's number; only deletion frees a place.
    if (record && record->OwnerRealm == owner_realm && record->State != "deleted") ++count;
  }
  return count;
}

// Safe to repeat: a file that already binds the same channel is accepted and a missing one is
// written. If a run stops after the slug file, the next finds that file binding and adds the
// address file. A retry with a later CreatedAt still matches, since binds ignores that field.
// Reading and then writing is not one atomic step, so writers must be serialised by the caller.
base::Error Store::ensureReservation(const slugReservation& want) const {
  for (const std::string& path : {slugPath(want.OwnerRealm, want.Slug),
                                  addressPath(want.Alias, want.Slug)}) {
    base::Result<std::string> text = readStoredFile(path, kRecordLimit);
    if (!text) {
      if (!text.error().is(ErrNotFound)) return text.error();
      if (base::Error err = atomicJSON(path, 0600, want)) return err;
      continue;
    }
    base::Result<slugReservation> held = parseSlugReservation(*text);
    // A reservation that cannot be parsed counts as taken, so it is never overwritten.
    if (!held || !held->binds(want)) return ErrSlugTaken;
  }
  return {};
}

base::Result<slugReservation> parseSlugReservation(std::string_view text) {
  slugReservation reservation;
  if (base::Error err = base::json::Decode(text, reservation, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return reservation;
}

// The label keeps share tokens apart from upload tokens; issueRecipients must be given the same
// label, or a re-sent token would not match the stored digest.
std::string Store::recipientToken(std::string_view channel_id, std::string_view epoch,
                                  std::string_view email) const {
  return invitationToken(TokenKey, kShareTokenLabel, channel_id, epoch, email);
}

std::string Store::uploadRecipientToken(std::string_view channel_id, std::string_view epoch,
                                        std::string_view email) const {
  return invitationToken(TokenKey, kUploadTokenLabel, channel_id, epoch, email);
}

// Keeps the credential of an address already present in `old`, with its digest and epoch, and
// issues a new one for the others. With "ann" held from epoch e1 and addresses "Bob" and "ann" in
// epoch e2, the result is ann under e1 and bob under e2, with a single delivery, to bob. Old
// recipients missing from `addresses` lose their credential.
base::Result<Store::IssuedCredentials> Store::issueRecipients(
    std::string_view channel_id, std::string_view epoch,
    const std::vector<std::string>& addresses, const std::vector<RecipientCredential>& old,
    std::string_view token_label, const base::Error& duplicate) const {
  std::map<std::string, RecipientCredential> kept;
  for (const RecipientCredential& credential : old) {
    kept[canonicalEmail(credential.email)] = credential;
  }
  IssuedCredentials issued;
  std::set<std::string> seen;
  for (const std::string& address : addresses) {
    const std::string email = canonicalEmail(address);
    // Compared in canonical form, so "Ann" and "ann " are duplicates. The caller's error is
    // returned and nothing is issued.
    if (!seen.insert(email).second) return base::Fail(duplicate);
    if (auto it = kept.find(email); it != kept.end()) {
      issued.credentials.push_back(it->second);
      continue;
    }
    const std::string token = invitationToken(TokenKey, token_label, channel_id, epoch, email);
    // The credential receives only the digest; the clear token goes into the delivery alone.
    issued.credentials.push_back({email, base::Sha256Hex(token), std::string(epoch)});
    issued.deliveries.push_back({email, token});
  }
  // Sorting makes the stored order independent of the order in which addresses were declared.
  std::sort(issued.credentials.begin(), issued.credentials.end(),
            [](const auto& a, const auto& b) { return a.email < b.email; });
  std::sort(issued.deliveries.begin(), issued.deliveries.end(),
            [](const auto& a, const auto& b) { return a.Email < b.Email; });
  return issued;
}

namespace {

using TokenFunction =
    std::function<std::string(std::string_view, std::string_view, std::string_view)>;

// The token of every credential under its own epoch, in stored order; only
// those of `epoch` when one is given, then sorted by address.
template <class R>
std::vector<Delivery> credentialDeliveries(const R& record, std::optional<std::string_view> epoch,
                                           const TokenFunction& token) {
  std::vector<Delivery> deliveries;
  for (const RecipientCredential& credential : record.Recipients) {
    if (epoch && credential.epoch != *epoch) continue;
    // Uses the credential's own epoch, because a kept credential is older than the latest change
    // and its digest matches only a token of that epoch.
    deliveries.push_back(
        {credential.email, token(record.ChannelID, credential.epoch, credential.email)});
  }
  if (epoch) {
    std::sort(deliveries.begin(), deliveries.end(),
              [](const auto& a, const auto& b) { return a.Email < b.Email; });
  }
  return deliveries;
}

}  // namespace

std::vector<Delivery> Store::deliveriesForEpoch(const Record& record,
                                                std::optional<std::string_view> epoch) const {
  return credentialDeliveries(record, epoch, [this](auto c, auto e, auto m) {
    return recipientToken(c, e, m);
  });
}

std::vector<Delivery> Store::uploadDeliveriesForEpoch(
    const UploadRecord& record, std::optional<std::string_view> epoch) const {
  return credentialDeliveries(record, epoch, [this](auto c, auto e, auto m) {
    return uploadRecipientToken(c, e, m);
  });
}

base::Result<std::vector<Record>> Store::ListOwnedRepositories(
    const base::Context& ctx, const std::string& realm_id,
    const std::vector<std::string>& repo_ids) const {
  std::lock_guard<std::mutex> lock(mu);
  if (!Root.starts_with('/') || !Authority) {
    return base::Fail(base::Error::New("public share reader is incomplete"));
  }
  if (!base::ParseUuid(realm_id)) return base::Fail(ErrForbidden);
  std::set<std::string> wanted;
  for (const std::string& repo_id : repo_ids) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    // OwnsActiveRepository returns an error, which tests true when ownership is refused.
    if (!base::ParseUuid(repo_id) || Authority->OwnsActiveRepository(realm_id, repo_id)) {
      return base::Fail(ErrForbidden);
    }
    wanted.insert(repo_id);
  }
  std::vector<Record> selected;
  // Comes after the realm check, so a malformed realm id is ErrForbidden even when no repositories
  // are given.
  if (wanted.empty()) return selected;
  const std::string channels = base::JoinPath(Root, kChannelsDir);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(channels);
  if (!entries) {
    if (entries.error().is(base::ErrNotExist)) return selected;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    // Checked before each file, so cancellation ends a long scan without a partial list.
    if (base::Error err = ctx.err()) return base::Fail(err);
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    base::Result<Record> record = loadPath(base::JoinPath(channels, entry.name));
    // Unlike channelCount, one unreadable file fails the whole call, whichever realm it belongs
    // to: its owner is unknown until it loads.
    if (!record) return base::Fail(record.error());
    if (record->OwnerRealm == realm_id && wanted.contains(record->RepoID) &&
        record->State != "deleted") {
      selected.push_back(*std::move(record));
    }
  }
  return selected;
}

}  // namespace torvex::publicshares::channel
