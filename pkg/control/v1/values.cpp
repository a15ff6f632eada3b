/*
 * Checks values for the control tickets without changing them: single strings such as ids,
 * addresses, paths and keys, and whole manifests and declarations built from them. The declaration
 * checks call the single-value rules in a fixed order and return at the first failure, so that
 * order decides which message a caller sees when several members are bad. An empty base::Error
 * means success and converts to false, which is why calls sit directly in if conditions. No state
 * outlives a call; the sets used to find duplicates are local, and some hold views into the object
 * being checked.
 */
#include "pkg/control/v1/values.hpp"

#include <set>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "public-shares/manifest/manifest.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::control::v1 {
namespace {

constexpr std::string_view kErrPlainMailbox = "must be a plain mailbox address";
constexpr std::string_view kErrLockReleasePath =
    "lock release path is too long or contains a line break";
constexpr std::string_view kErrObservedLockId = "observed_lock_id is invalid";
constexpr std::string_view kErrRecoveryKey = "must be one comment-free Ed25519 public key";

constexpr std::string_view kErrManifestSchema = "schema is invalid";
constexpr std::string_view kErrRetention = "retention is invalid";
constexpr std::string_view kErrArchive = "archive is invalid";
constexpr std::string_view kErrArchiveDigest = "archive digest is invalid";

constexpr std::string_view kErrShareInvitationOptions =
    "invitation options require explicit management";
constexpr std::string_view kErrResendOpenShare = "resend requires a closed share";
constexpr std::string_view kErrCanonicalRepoId = "repo_id must be a canonical UUID";
constexpr std::string_view kErrSlugNotNormalized = "slug must be normalized";
// The 256 here and the 4096 in kErrTooManyObjects are typed by hand and repeat kMaxRecipients and
// kMaxObjects, so a changed limit needs its text changed as well.
constexpr std::string_view kErrTooManyRecipients = "recipients exceeds 256 addresses";
constexpr std::string_view kErrClosedSharePassword = "closed share cannot carry a shared password";
constexpr std::string_view kErrPasswordHash = "password_hash is not a bounded Argon2id verifier";
constexpr std::string_view kErrRecipientAddress = "recipient address is invalid";
constexpr std::string_view kErrDuplicateRecipient = "recipient list contains duplicate address";
constexpr std::string_view kErrDoNotFollow = "do-not-follow must be at least 1";
constexpr std::string_view kErrTooManyObjects = "object_map must contain at most 4096 objects";
constexpr std::string_view kErrDuplicatePublicId = "object_map contains duplicate public_id";

constexpr std::string_view kErrChannelInvitationOptions =
    "invitation options require explicit support";
constexpr std::string_view kErrNoRecipients = "upload channel requires a recipient list";
constexpr std::string_view kErrCollisionPolicy = "collision_policy must be deny";

// Text limits count bytes, not characters, and are inclusive: an address of 254 bytes passes and
// one of 255 fails.
constexpr std::size_t kMaxMailboxBytes = 254;
constexpr std::size_t kMaxLockReleasePathBytes = 4096;
constexpr std::size_t kMaxObservedLockIdBytes = 2048;
constexpr std::size_t kMinOtpBytes = 12;
constexpr std::size_t kMaxOtpBytes = 64;
// 2^50, or 1,125,899,906,842,624, itself still accepted. The shift starts from a 64-bit one
// because shifting a 32-bit int by 50 is undefined.
constexpr std::int64_t kMaxArchiveSize = std::int64_t{1} << 50;
// A SHA-256 digest has 32 bytes, at two hex digits each.
constexpr std::size_t kSha256HexLength = 64;
constexpr std::size_t kMaxRecipients = 256;
constexpr std::size_t kMaxPasswordHashBytes = 512;
constexpr std::size_t kMaxObjects = 4096;
constexpr std::size_t kMinPublicIdBytes = 16;
constexpr std::size_t kMaxPublicIdBytes = 64;
constexpr std::size_t kMaxDisplayNameBytes = 512;

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// The explicit length of 3 matters: built from the literal alone, the view would end at the
// leading NUL, be empty and match nothing.
bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Input that Normalize rejects counts as not normalized, so callers report both cases with the
// same message.
bool SlugIsNormalized(std::string_view slug) {
  base::Result<std::string> canonical = publicshares::slug::Normalize(slug);
  return canonical && *canonical == slug;
}

// Each recipient a plain mailbox, no address twice regardless of case.
base::Error CheckRecipients(const std::vector<std::string>& recipients) {
  std::set<std::string> seen;
  for (const std::string& recipient : recipients) {
    base::Result<std::string> address = validatePlainEmail(recipient);
    if (!address) return Failure(kErrRecipientAddress);
    if (!seen.insert(ToLower(*address)).second) return Failure(kErrDuplicateRecipient);
  }
  return {};
}

bool IsPublicIdChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Checks one entry of object_map; index only serves the messages. seen_ids is shared by the calls
// for one declaration and stores views of the public_id strings, so the objects must stay alive
// and unmodified while the set is in use.
base::Error CheckObject(const PublicShareObject& object, std::size_t index,
                        std::string_view source_root, std::set<std::string_view>& seen_ids) {
  if (object.public_id.size() < kMinPublicIdBytes || object.public_id.size() > kMaxPublicIdBytes) {
    return base::Errorf("object_map[{}].public_id has invalid length", index);
  }
  for (char c : object.public_id) {
    if (!IsPublicIdChar(c)) return base::Errorf("object_map[{}].public_id is invalid", index);
  }
  if (!seen_ids.insert(object.public_id).second) return Failure(kErrDuplicatePublicId);
  // Runs before the source_root test, which compares prefixes only and relies on ".." segments
  // having been refused already.
  if (base::Error err = validatePublicSharePath(fmt::format("object_map[{}].repo_path", index),
                                                object.repo_path)) {
    return err;
  }
  // The path must continue with a slash right after the root: with root "docs", "docs/a.pdf"
  // passes, while "docs2/a.pdf" and "docs" itself fail. The size comparison comes first to keep
  // the index in range. A root of "." admits every path that passed the check above.
  if (source_root != "." &&
      !(object.repo_path.size() > source_root.size() && object.repo_path.starts_with(source_root) &&
        object.repo_path[source_root.size()] == '/')) {
    return base::Errorf("object_map[{}].repo_path is outside source_root", index);
  }
  if (IsBlank(object.display_name) || object.display_name.size() > kMaxDisplayNameBytes ||
      HasLineBreakOrNul(object.display_name)) {
    return base::Errorf("object_map[{}].display_name is invalid", index);
  }
  // An absent size and a size of zero are both accepted.
  if (object.size && *object.size < 0) return base::Errorf("object_map[{}].size is invalid", index);
  return {};
}

}  // namespace

// Success does not mean canonical spelling, because the parsed value is dropped and the text left
// as it was. Callers needing one spelling must test that separately, as the share declaration does
// for repo_id.
base::Error validateUUID(std::string_view field, std::string_view value) {
  base::Result<base::Uuid> parsed = base::ParseUuidIdentifier(value);
  if (parsed) return {};
  return base::Wrapf(parsed.error(), "{} must be UUID: {}", field);
}

base::Result<std::string> validatePlainEmail(std::string_view value) {
  std::string_view address = TrimSpace(value);
  const std::size_t at = address.find('@');
  // Requires exactly one "@" with text on both sides, and nothing more about the domain: "a@b"
  // passes with the sign at index 1 of 3 bytes. Testing for empty first keeps size() - 1 from
  // wrapping around.
  if (address.empty() || address.size() > kMaxMailboxBytes ||
      address.find_first_of("<>\r\n\t ") != std::string_view::npos || at == 0 ||
      at == std::string_view::npos || at == address.size() - 1 ||
      address.find('@', at + 1) != std::string_view::npos) {
    return base::Fail(Failure(kErrPlainMailbox));
  }
  return std::string(address);
}

// Refuses rather than repairs: no trimming or slash clean-up takes place. A lone "." is refused
// too, so callers that allow it as a root must exempt it beforehand.
base::Error validatePublicSharePath(std::string_view field, std::string_view value) {
  if (value.empty() || TrimSpace(value) != value || value.front() == '/' || Contains(value, "\\") ||
      Contains(value, std::string_view("\0", 1)) || Contains(value, "//")) {
    return base::Errorf("{} is not a canonical repository-relative path", field);
  }
  std::size_t start = 0;
  // Walks the segments between slashes. For "docs/../x" the first part is "docs", start moves to
  // 5, and the next part ".." is refused. A trailing slash, as in "docs/", leaves an empty last
  // part and fails here as well.
  while (true) {
    const std::size_t slash = value.find('/', start);
    std::string_view part =
        value.substr(start, slash == std::string_view::npos ? value.npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return base::Errorf("{} contains a relative segment", field);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// Adds a length limit and a ban on line breaks to the shared path rule, which covers neither. A
// path breaking both rules gets the shared rule's message.
base::Error validateLockReleasePath(std::string_view value) {
  if (base::Error err = validatePublicSharePath("lock release path", value)) return err;
  if (value.size() > kMaxLockReleasePathBytes || value.find_first_of("\r\n") != value.npos) {
    return Failure(kErrLockReleasePath);
  }
  return {};
}

// Surrounding white space is a failure here, not something to trim, so an accepted id can be used
// exactly as given.
base::Error validateObservedLockID(std::string_view value) {
  if (value.empty() || value.size() > kMaxObservedLockIdBytes || TrimSpace(value) != value ||
      HasLineBreakOrNul(value)) {
    return Failure(kErrObservedLockId);
  }
  return {};
}

bool validRealmRemovalOTP(std::string_view value) {
  std::string_view code = TrimSpace(value);
  if (code.size() < kMinOtpBytes || code.size() > kMaxOtpBytes) return false;
  // The digits 0, 1, 8 and 9 are outside the base32 alphabet, and lower case is refused rather
  // than folded.
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

base::Error validateRecoveryPublicKey(std::string_view value) {
  base::Result<sshkey::ParsedAuthorizedKey> parsed = sshkey::ParseAuthorizedKey(TrimSpace(value));
  // The parse result must be tested before it is dereferenced. A non-blank rest means more text
  // followed the first entry, such as a second key, and is refused. All causes share one message.
  if (!parsed || parsed->key.key_type != sshkey::kEd25519KeyType || !parsed->key.options.empty() ||
      !parsed->key.comment.empty() || !IsBlank(parsed->rest)) {
    return Failure(kErrRecoveryKey);
  }
  return {};
}

base::Error validateRealmRecoveryManifest(const RealmRecoveryManifest& manifest) {
  if (manifest.schema != kRealmRecoveryManifestSchema) return Failure(kErrManifestSchema);
  if (base::Error err = validateUUID("operation_id", manifest.operation_id)) return err;
  if (base::Error err = validateUUID("realm_id", manifest.realm_id)) return err;
  // Times must run created_at, download_until, admin_grace_until; equal neighbours are allowed,
  // but a zero created_at is not.
  if (manifest.created_at.is_zero() || manifest.download_until < manifest.created_at ||
      manifest.admin_grace_until < manifest.download_until) {
    return Failure(kErrRetention);
  }
  std::set<std::string_view> seen;
  for (const RealmRecoveryArchive& archive : manifest.archives) {
    // validateUUID yields true on failure, so a bad id enters this chain as a refusal and its
    // detailed reason is dropped. Duplicates are found by comparing the text of archive_id. A
    // manifest without archives skips the loop and passes.
    if (validateUUID("archive_id", archive.archive_id) ||
        validateUUID("repo_id", archive.repo_id) || !seen.insert(archive.archive_id).second ||
        archive.size < 0 || archive.size > kMaxArchiveSize ||
        archive.sha256.size() != kSha256HexLength) {
      return Failure(kErrArchive);
    }
    // The length is already known to be 64, so this only has to establish that the characters are
    // hex digits.
    if (!base::HexDecode(archive.sha256)) return Failure(kErrArchiveDigest);
  }
  return {};
}

// An empty recipient list makes the share open and a filled one makes it closed; the resend and
// password rules both depend on that.
base::Error validatePublicShareDeclaration(const PublicShareDeclaration& d) {
  if (!d.manage_invitations && (!d.invitation_message.empty() || d.resend_invitations)) {
    return Failure(kErrShareInvitationOptions);
  }
  if (d.resend_invitations && d.recipients.empty()) return Failure(kErrResendOpenShare);
  if (base::Error err = publicshares::manifest::ValidateInvitationMessage(d.invitation_message)) {
    return err;
  }
  if (base::Error err = validateUUID("repo_id", d.repo_id)) return err;
  // validateUUID accepts several text forms; this narrows repo_id to the canonical one.
  if (!base::IsCanonicalUuid(d.repo_id)) return Failure(kErrCanonicalRepoId);
  if (!SlugIsNormalized(d.slug)) return Failure(kErrSlugNotNormalized);
  if (d.source_root != ".") {
    if (base::Error err = validatePublicSharePath("source_root", d.source_root)) return err;
  }
  // Counting first keeps an oversized list from reaching the per-address work in CheckRecipients.
  if (d.recipients.size() > kMaxRecipients) return Failure(kErrTooManyRecipients);
  if (!d.recipients.empty() && !d.password_hash.empty()) return Failure(kErrClosedSharePassword);
  // No password is fine. The length test comes first, so the verifier check never sees more than
  // 512 bytes.
  if (!d.password_hash.empty() &&
      (d.password_hash.size() > kMaxPasswordHashBytes ||
       publicshares::manifest::ValidatePasswordVerifier(d.password_hash))) {
    return Failure(kErrPasswordHash);
  }
  if (base::Error err = CheckRecipients(d.recipients)) return err;
  if (d.do_not_follow && *d.do_not_follow < 1) return Failure(kErrDoNotFollow);
  if (d.object_map.size() > kMaxObjects) return Failure(kErrTooManyObjects);
  std::set<std::string_view> seen_ids;
  for (std::size_t i = 0; i < d.object_map.size(); ++i) {
    if (base::Error err = CheckObject(d.object_map[i], i, d.source_root, seen_ids)) return err;
  }
  return {};
}

// Follows the share rules where the members match, but recipients are mandatory, so resending
// needs no check of its own for an empty list.
base::Error validateUploadChannelDeclaration(const UploadChannelDeclaration& d) {
  if (!d.manage_invitations && (!d.invitation_message.empty() || d.resend_invitations)) {
    return Failure(kErrChannelInvitationOptions);
  }
  if (base::Error err = publicshares::manifest::ValidateInvitationMessage(d.invitation_message)) {
    return err;
  }
  if (base::Error err = validateUUID("authority_repo_id", d.authority_repo_id)) return err;
  if (!SlugIsNormalized(d.slug)) return Failure(kErrSlugNotNormalized);
  if (d.recipients.empty()) return Failure(kErrNoRecipients);
  if (d.recipients.size() > kMaxRecipients) return Failure(kErrTooManyRecipients);
  if (base::Error err = CheckRecipients(d.recipients)) return err;
  // An omitted policy is accepted alongside "deny"; any other text is refused.
  if (!d.collision_policy.empty() && d.collision_policy != "deny") {
    return Failure(kErrCollisionPolicy);
  }
  return {};
}

}  // namespace torvex::control::v1
