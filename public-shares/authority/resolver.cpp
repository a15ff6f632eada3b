/*
 * Turns the address of a public share into a view of its files at one repository revision, and
 * later requests into permits for single files. Enter picks the revision and returns a keyed proof
 * over the channel, the revision and the record; resolveObject recomputes that proof from the
 * record as it is now before it looks for the file. Both list files through objectsAt, which
 * merges the repository tree with the manifest. They turn a failed lookup into ErrNotFound, so the
 * error does not tell which step refused.
 */
#include "public-shares/authority/resolver.hpp"

#include <fmt/format.h>

#include <map>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/hmac.hpp"
#include "base/quote.hpp"
#include "public-shares/gate/token_hash.hpp"

namespace torvex::publicshares::authority {

const base::Error ErrNotFound = base::Error::New("public share resource not found");
const base::Error ErrIncomplete = base::Error::New("public share authority resolver is incomplete");

namespace {

template <class T>
base::Result<T> NotFound() {
  return base::Fail(ErrNotFound);
}

// The NUL between parts keeps their borders in the result: {"ab", "c"} and {"a", "bc"} would
// otherwise give the same text and so the same hash. This holds as long as no part contains a NUL
// itself.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

}  // namespace

// The revision is part of the hash, so the same path at revisions 7 and 8 has two keys and a
// cached copy of one is not served for the other.
std::string LeafCacheKey(std::string_view repo_id, std::string_view repo_path,
                         std::int64_t revision) {
  return base::Sha256Hex(Joined({repo_id, repo_path, std::to_string(revision)}));
}

// Gathers the differences over the whole length instead of returning at the first one, so the time
// taken does not show where the texts part. A single differing byte leaves a bit set in diff that
// later equal bytes cannot clear. Only a difference in length returns early.
bool proofMatches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

// Builds the text that the proof covers: the manifest as compact JSON, directly followed by the
// recipient list, or by "null" when there are no recipients. A change in either part, or in how
// they are encoded, changes the text, and proofs handed out before stop matching.
base::Result<std::string> proofText(const channel::Record& record) {
  if (!record.Manifest) return base::Fail(ErrNotFound);
  base::Result<std::string> manifest = base::json::EncodeCompact(*record.Manifest);
  if (!manifest) return manifest;
  std::string credentials = "null";
  if (!record.Recipients.empty()) {
    base::Result<std::string> list = base::json::EncodeCompact(record.Recipients);
    if (!list) return list;
    credentials = std::move(*list);
  }
  return *manifest + credentials;
}

// Has to pass before the methods that use Source, ZizuzKey or Channels->Authority, which they
// dereference without a check of their own. InspectUpload needs only the channels and their
// authority and tests those two itself.
base::Error Resolver::validate() const {
  if (!Channels || !Channels->Authority || !Source || ZizuzKey.size() < 32 || MaxLeafSize <= 0) {
    return ErrIncomplete;
  }
  return {};
}

// Asks the authority again on each request, because a stored record can outlive what it was based
// on. The realm must still own the repository, and its present alias must equal the one in the
// record, so a record stops resolving once its realm goes by another alias.
base::Error Resolver::revalidate(const channel::Record& record) const {
  if (!record.Manifest) return ErrNotFound;
  const channel::RepositoryAuthority& authority = *Channels->Authority;
  // The call returns an error, so a true value here means that ownership was not confirmed.
  if (authority.OwnsActiveRepository(record.Manifest->OwnerRealm, record.Manifest->RepoID)) {
    return ErrNotFound;
  }
  base::Result<std::string> alias = authority.ActiveRealmAlias(record.Manifest->OwnerRealm);
  if (!alias || *alias != record.Alias) return ErrNotFound;
  return {};
}

// Applies the rules of revalidate to an upload record, whose repository is named by
// AuthorityRepoID. A change to one of the two usually belongs in the other.
base::Error Resolver::revalidateUpload(const channel::UploadRecord& record) const {
  if (!record.Manifest) return ErrNotFound;
  const channel::RepositoryAuthority& authority = *Channels->Authority;
  if (authority.OwnsActiveRepository(record.Manifest->OwnerRealm,
                                     record.Manifest->AuthorityRepoID)) {
    return ErrNotFound;
  }
  base::Result<std::string> alias = authority.ActiveRealmAlias(record.Manifest->OwnerRealm);
  if (!alias || *alias != record.Alias) return ErrNotFound;
  return {};
}

// Gives a file without a declared ID a stable one: the first 16 of the 32 MAC bytes, printed as 32
// hex digits. The revision is left out, so the ID stays the same from one revision to the next,
// while the channel makes it differ between shares of the same file. Changing the key or the label
// changes every derived ID.
std::string Resolver::derivedPublicID(std::string_view channel_id,
                                      std::string_view repo_path) const {
  const base::Sha256Digest mac =
      base::HmacSha256(ZizuzKey, Joined({kDerivedIDLabel, channel_id, repo_path}));
  return base::HexEncode(base::AsBytes(mac).substr(0, 16));
}

// Binds the record's text to one channel and one revision under the key. Nothing is stored:
// resolveObject computes the value again, so editing the manifest or the recipients withdraws
// earlier proofs.
base::Result<std::string> Resolver::proof(std::int64_t revision,
                                          const channel::Record& record) const {
  base::Result<std::string> text = proofText(record);
  if (!text) return text;
  const std::string digest = base::Sha256Hex(*text);
  return base::HexEncode(base::AsBytes(
      base::HmacSha256(ZizuzKey, Joined({record.ChannelID, std::to_string(revision), digest}))));
}

base::Result<std::vector<manifest::Object>> Resolver::objectsAt(
    const base::Context& ctx, std::int64_t revision, const channel::Record& record) const {
  if (!record.Manifest) return NotFound<std::vector<manifest::Object>>();
  const manifest::Share& share = *record.Manifest;
  // A listing at a fixed revision can be reused, which is why the revision is part of the lookup.
  // Refused names are logged only when the tree is read, as the cached listing holds just the
  // files.
  std::optional<std::vector<TreeObject>> listing =
      CachedTree(Trees, share.RepoID, share.SourceRoot, revision);
  if (!listing) {
    base::Result<TreeListing> tree = Source->Tree(ctx, share.RepoID, share.SourceRoot, revision);
    if (!tree) return NotFound<std::vector<manifest::Object>>();
    if (Log) {
      for (const std::string& path : tree->Refused) {
        Log(fmt::format("share {}/{} (channel {}) leaves out {}: the repository path rule "
                        "refuses its name",
                        record.Alias, record.Slug, record.ChannelID, base::quote(path)));
      }
    }
    // The cache has to be filled before the next line moves the files out of tree.
    CacheTree(Trees, share.RepoID, share.SourceRoot, revision, tree->Files);
    listing = std::move(tree->Files);
  }
  // The limit stands after the cache lookup, so it applies to cached and fresh listings alike:
  // 4096 files pass, 4097 make the whole share not found.
  if (listing->size() > 4096) return NotFound<std::vector<manifest::Object>>();
  // Keys and pointers refer into share.Objects, which stays unchanged while the map is in use. If
  // a path is declared twice, the later entry wins.
  std::map<std::string_view, const manifest::Object*> declared;
  for (const manifest::Object& o : share.Objects) declared[o.RepoPath] = &o;
  std::vector<manifest::Object> objects;
  objects.reserve(listing->size());
  for (const TreeObject& file : *listing) {
    manifest::Object o;
    // A declared object supplies its manifest fields, then path, name and size are overwritten
    // from the tree. The loop follows the tree, so a declared file that is absent at this revision
    // drops out, and an undeclared one is included.
    if (auto it = declared.find(file.RepoPath); it != declared.end()) o = *it->second;
    o.RepoPath = file.RepoPath;
    o.DisplayName = file.DisplayName;
    o.Size = file.Size;
    // An ID from the manifest takes precedence, so declaring one for a file replaces its derived
    // ID.
    if (o.PublicID.empty()) o.PublicID = derivedPublicID(record.ChannelID, file.RepoPath);
    objects.push_back(std::move(o));
  }
  // The merged list goes into a copy of the share, so the manifest's own rules are applied to the
  // files found as well as to those declared.
  manifest::Share check = share;
  check.Objects = objects;
  if (base::Error err = check.Validate()) return base::Fail(err);
  return objects;
}

base::Result<channel::Projection> Resolver::projectionAt(const base::Context& ctx,
                                                         std::int64_t revision,
                                                         const channel::Record& record) const {
  base::Result<channel::Projection> view = Channels->Projection(record.ChannelID);
  if (!view) return view;
  base::Result<std::vector<manifest::Object>> objects = objectsAt(ctx, revision, record);
  if (!objects) return base::Fail(objects.error());
  // The channel's projection supplies everything but the files; its own object list is replaced by
  // the one at this revision. The view is validated again because its content has changed.
  view->Objects.clear();
  for (const manifest::Object& o : *objects) {
    view->Objects.push_back(channel::PublicObject{o.PublicID, o.DisplayName, o.Size});
  }
  if (base::Error err = view->Validate()) return base::Fail(err);
  return view;
}

base::Result<Entry> Resolver::Enter(const base::Context& ctx, const std::string& alias,
                                    const std::string& slug) const {
  if (base::Error err = validate()) return base::Fail(err);
  base::Result<channel::Record> record = Channels->ResolveAddress(alias, slug);
  if (!record || revalidate(*record)) return NotFound<Entry>();
  const manifest::Share& share = *record->Manifest;
  base::Result<std::int64_t> head = Source->Head(ctx, share.RepoID);
  if (!head || *head <= 0) return NotFound<Entry>();
  std::int64_t revision = *head;
  // DoNotFollow fixes the share at one revision. With a value of 40 and the head at 52, revision
  // 40 is shown; with the head at 39 the share is not found. Without a value the share moves along
  // with the head.
  if (share.DoNotFollow) {
    if (*head < *share.DoNotFollow) return NotFound<Entry>();
    revision = *share.DoNotFollow;
  }
  base::Result<channel::Projection> view = projectionAt(ctx, revision, *record);
  if (!view) return NotFound<Entry>();
  // The date is optional: if it cannot be read, the entry is still returned and RevisionAt stays
  // as the projection left it.
  if (base::Result<base::Time> at = Source->RevisionDate(ctx, share.RepoID, revision)) {
    view->RevisionAt = *at;
  }
  base::Result<std::string> zizuz = proof(revision, *record);
  if (!zizuz) return NotFound<Entry>();
  return Entry{std::move(*view), revision, std::move(*zizuz)};
}

// Returns the projection as the channels hold it, without asking the repository, so it shows no
// files found only in the tree and carries neither a revision nor a proof.
base::Result<channel::Projection> Resolver::Inspect(const std::string& alias,
                                                    const std::string& slug) const {
  if (base::Error err = validate()) return base::Fail(err);
  base::Result<channel::Record> record = Channels->ResolveAddress(alias, slug);
  if (!record || revalidate(*record)) return NotFound<channel::Projection>();
  base::Result<channel::Projection> view = Channels->Projection(record->ChannelID);
  if (!view) return NotFound<channel::Projection>();
  return view;
}

base::Result<channel::Projection> Resolver::InspectAt(const base::Context& ctx,
                                                      const std::string& alias,
                                                      const std::string& slug,
                                                      std::int64_t revision) const {
  if (base::Error err = validate()) return base::Fail(err);
  base::Result<channel::Record> record = Channels->ResolveAddress(alias, slug);
  if (!record || revalidate(*record) || revision <= 0) return NotFound<channel::Projection>();
  const manifest::Share& share = *record->Manifest;
  // A share with DoNotFollow opens at that one revision. Others open at any revision up to the
  // head: with the head at 52, 40 is accepted and 53 is not.
  if (share.DoNotFollow && *share.DoNotFollow != revision) return NotFound<channel::Projection>();
  base::Result<std::int64_t> head = Source->Head(ctx, share.RepoID);
  if (!head || *head < revision) return NotFound<channel::Projection>();
  // Errors from the listing or the validation pass through unchanged here, whereas Enter turns
  // them into ErrNotFound.
  return projectionAt(ctx, revision, *record);
}

// Goes from cheap checks to costly ones: the request fields, the record, the proof, and only then
// the listing, so a wrong proof causes no repository read. Its callers run validate first, since
// the key and the source are used here unchecked.
base::Result<Resolver::resolved> Resolver::resolveObject(const base::Context& ctx,
                                                         const ObjectRequest& request) const {
  if (request.Revision <= 0 || request.PublicID.empty() || request.ZizuzProof.empty()) {
    return NotFound<resolved>();
  }
  base::Result<channel::Record> record = Channels->Load(request.ChannelID);
  if (!record || record->State != "active" || !record->Manifest || revalidate(*record)) {
    return NotFound<resolved>();
  }
  base::Result<std::string> expected = proof(request.Revision, *record);
  if (!expected || !proofMatches(request.ZizuzProof, *expected)) return NotFound<resolved>();
  const manifest::Share& share = *record->Manifest;
  // The proof already covers the revision and the manifest; this keeps a share with DoNotFollow at
  // its one revision independently of that.
  if (share.DoNotFollow && *share.DoNotFollow != request.Revision) return NotFound<resolved>();
  base::Result<std::vector<manifest::Object>> objects = objectsAt(ctx, request.Revision, *record);
  if (!objects) return NotFound<resolved>();
  for (manifest::Object& o : *objects) {
    if (o.PublicID != request.PublicID) continue;
    // The permit has to be built before the return moves o and the record, because share refers
    // into that record.
    ObjectPermit permit{LeafCacheKey(share.RepoID, o.RepoPath, request.Revision), o.DisplayName,
                        request.Revision};
    return resolved{std::move(o), std::move(*record), std::move(permit)};
  }
  return NotFound<resolved>();
}

base::Result<ObjectPermit> Resolver::Check(const base::Context& ctx,
                                           const ObjectRequest& request) const {
  if (base::Error err = validate()) return base::Fail(err);
  base::Result<resolved> found = resolveObject(ctx, request);
  if (!found) return NotFound<ObjectPermit>();
  return std::move(found->permit);
}

base::Result<channel::UploadProjection> Resolver::InspectUpload(const std::string& alias,
                                                                const std::string& slug) const {
  if (!Channels || !Channels->Authority) return NotFound<channel::UploadProjection>();
  base::Result<channel::UploadRecord> record = Channels->ResolveUploadAddress(alias, slug);
  if (!record || revalidateUpload(*record)) return NotFound<channel::UploadProjection>();
  base::Result<channel::UploadProjection> view = Channels->UploadProjection(record->ChannelID);
  if (!view) return NotFound<channel::UploadProjection>();
  // A failure to learn whether writes are held counts as held. The view is still returned, only
  // marked as blocked, so the page can be shown while uploads are off.
  if (WritesHeld) {
    auto [held, err] = WritesHeld();
    if (held || err) view->WriteBlocked = true;
  }
  return view;
}

base::Result<channel::UploadStatus> Resolver::UploadStatus(
    const base::Context& /*ctx*/, const UploadStatusRequest& request) const {
  base::Result<channel::UploadProjection> view = InspectUpload(request.Alias, request.Slug);
  if (!view || request.Invitation.empty()) return NotFound<channel::UploadStatus>();
  const std::string hash = gate::TokenHash(request.Invitation);
  bool matched = false;
  // Goes through all recipients without stopping at a match, so the time does not show which one
  // matched. Only hashes are compared; the invitation itself is not passed on to the channels.
  for (const channel::PublicRecipient& r : view->Recipients) {
    matched |= proofMatches(hash, r.InvitationHash);
  }
  if (!matched) return NotFound<channel::UploadStatus>();
  base::Result<channel::UploadStatus> status =
      Channels->ReadUploadStatus(view->ChannelID, request.UploadID, hash);
  if (!status) return NotFound<channel::UploadStatus>();
  return status;
}

base::Error Resolver::RequestRecipientOTP(const base::Context& /*ctx*/,
                                          const recipientotp::Request& request) const {
  // RequestCode returns an error, so true means failure. A missing service and a refused request
  // give the same answer, which keeps the reason from the caller.
  if (!RecipientOTP || RecipientOTP->RequestCode(request)) return ErrNotFound;
  return {};
}

base::Result<recipientotp::Grant> Resolver::VerifyRecipientOTP(
    const base::Context& /*ctx*/, const recipientotp::VerifyRequest& request) const {
  if (!RecipientOTP) return NotFound<recipientotp::Grant>();
  base::Result<recipientotp::Grant> grant = RecipientOTP->Verify(request);
  if (!grant) return NotFound<recipientotp::Grant>();
  return grant;
}

}  // namespace torvex::publicshares::authority
