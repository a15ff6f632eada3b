/*
 * Builds the reduced view of an active share or upload channel from its stored record and the
 * branding passed in, and checks such views. Both builders copy selected fields and then validate
 * the finished value, so a caller gets either a projection that passed or an error. The two kinds
 * share the checks on branding and recipients; the object and password checks apply to shares
 * alone. Validation stops at the first rule broken, so the order of the checks decides which error
 * is reported.
 */
#include "public-shares/channel/projection.hpp"

#include <set>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/share_record.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/upload_record.hpp"
#include "public-shares/manifest/manifest.hpp"
#include "public-shares/manifest/share.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::channel {
namespace {

// Inclusive, and used for both kinds of projection: 256 recipients pass, 257 do not.
constexpr std::size_t kMaxRecipients = 256;
constexpr std::size_t kMaxObjects = 4096;

base::Error fail(std::string_view text) { return base::Error::New(std::string(text)); }

// Accepted by Normalize, and already in that form unless wholly empty.
bool canonicalBranding(const realmbranding::Branding& branding) {
  base::Result<realmbranding::Branding> normal = realmbranding::Normalize(branding);
  if (!normal) return false;
  // An empty branding passes even if its normal form differs, but Normalize must still have
  // accepted it.
  if (branding == realmbranding::Branding{}) return true;
  return *normal == branding;
}

// Each hash once, 64 characters, hexadecimal of either case.
base::Error checkRecipients(const std::vector<PublicRecipient>& recipients,
                            std::string_view invalid, std::string_view not_hex) {
  // The views point into the recipients' own strings, which outlive the set.
  std::set<std::string_view> seen;
  for (const PublicRecipient& r : recipients) {
    // The insert both tests for a repeat and remembers the hash. A hash of 63 digits or a repeated
    // one gives the first error; 64 characters with a "g" among them give the second.
    if (r.InvitationHash.size() != 64 || !seen.insert(r.InvitationHash).second) {
      return fail(invalid);
    }
    if (!validTokenSHA256(r.InvitationHash)) return fail(not_hex);
  }
  return {};
}

// True for empty text, so the length has to be checked separately, as checkObjects does first.
bool lowerAlnum(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

base::Error checkObjects(const std::vector<PublicObject>& objects) {
  std::set<std::string_view> seen;
  for (const PublicObject& o : objects) {
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end at
    // its first character and nothing would be searched for. Both ends of the id's range are
    // allowed, 16 and 64, and the name's limit of 512 counts bytes.
    if (!seen.insert(o.PublicID).second || o.PublicID.size() < 16 || o.PublicID.size() > 64 ||
        base::IsBlank(o.DisplayName) || o.DisplayName.size() > 512 ||
        o.DisplayName.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return fail("public share projection object map is invalid");
    }
    // An absent size passes, and so does 0.
    if (o.Size && *o.Size < 0) return fail("public share projection object size is invalid");
    if (!lowerAlnum(o.PublicID)) return fail("public share projection public id is invalid");
  }
  return {};
}

// Takes over just the token digest of each credential, in the same order.
std::vector<PublicRecipient> publicRecipients(const std::vector<RecipientCredential>& creds) {
  std::vector<PublicRecipient> out;
  out.reserve(creds.size());
  for (const RecipientCredential& c : creds) out.push_back({c.token_sha256});
  return out;
}

}  // namespace

base::Error Projection::Validate() const {
  if (Schema != kProjectionSchema || State != "active") {
    return fail("public share projection schema or state is invalid");
  }
  if (!base::ParseUuid(ChannelID)) return fail("public share projection channel_id must be UUID");
  // Called for its checks on alias and slug; the path it builds is dropped.
  if (base::Result<std::string> path = slug::Path(Alias, Slug); !path) return path.error();
  // Named recipients and a password exclude each other. This comes before the verifier check, so a
  // malformed password next to recipients is reported as this conflict.
  if (!Recipients.empty() && !base::IsBlank(PasswordHash)) return manifest::ErrClosedPassword;
  // Tests for empty, not blank: a password of one space gets past the line above and is judged
  // here.
  if (!PasswordHash.empty() && manifest::ValidatePasswordVerifier(PasswordHash)) {
    return fail("public share projection password verifier is invalid");
  }
  // Bounds the lists before the loops below walk them.
  if (Recipients.size() > kMaxRecipients || Objects.size() > kMaxObjects) {
    return fail("public share projection collection size is invalid");
  }
  // Absent is allowed; a value that is present must be at least 1.
  if (DoNotFollow && *DoNotFollow < 1) return fail("public share projection revision is invalid");
  if (!canonicalBranding(Branding)) {
    return fail("public share projection branding is invalid or non-canonical");
  }
  if (base::Error err = checkObjects(Objects)) return err;
  return checkRecipients(Recipients, "public share projection recipient is invalid",
                         "public share projection recipient hash is invalid");
}

base::Error UploadProjection::Validate() const {
  if (Schema != kUploadProjectionSchema || State != "active") {
    return fail("upload channel projection schema or state is invalid");
  }
  if (!base::ParseUuid(ChannelID)) return fail("upload channel projection channel_id must be UUID");
  if (base::Result<std::string> path = slug::Path(Alias, Slug); !path) return path.error();
  // Unlike a share, an upload channel needs at least one recipient, so the range is 1 to 256.
  if (Recipients.empty() || Recipients.size() > kMaxRecipients) {
    return fail("upload channel projection recipient list is invalid");
  }
  if (!canonicalBranding(Branding)) {
    return fail("upload channel projection branding is invalid or non-canonical");
  }
  return checkRecipients(Recipients, "upload channel projection recipient is invalid",
                         "upload channel projection recipient hash is invalid");
}

base::Result<Projection> project(const Record& record, const realmbranding::Branding& branding) {
  // An inactive record and one without a manifest both look like a missing one to the caller. The
  // test also makes the dereference below valid.
  if (record.State != "active" || !record.Manifest) return base::Fail(ErrNotFound);
  const manifest::Share& declared = *record.Manifest;
  Projection p;
  p.Schema = std::string(kProjectionSchema);
  p.ChannelID = record.ChannelID;
  p.Alias = record.Alias;
  p.Slug = record.Slug;
  p.State = record.State;
  // Copied as declared; Validate below refuses it if it is not a valid password verifier.
  p.PasswordHash = declared.Password;
  // Recipients come from the record's credentials, while password and objects come from the
  // manifest.
  p.Recipients = publicRecipients(record.Recipients);
  p.DoNotFollow = declared.DoNotFollow;
  p.Objects.reserve(declared.Objects.size());
  for (const manifest::Object& o : declared.Objects) {
    p.Objects.push_back({o.PublicID, o.DisplayName, o.Size});
  }
  p.Branding = branding;
  p.UpdatedAt = record.UpdatedAt;
  // Has to follow the last assignment, since it judges the whole projection, branding included.
  if (base::Error err = p.Validate()) return base::Fail(err);
  return p;
}

base::Result<UploadProjection> projectUpload(const realmbranding::Branding& branding,
                                             const UploadRecord& record) {
  if (record.State != "active" || !record.Manifest) return base::Fail(ErrNotFound);
  UploadProjection p;
  p.Schema = std::string(kUploadProjectionSchema);
  p.ChannelID = record.ChannelID;
  p.Alias = record.Alias;
  p.Slug = record.Slug;
  p.State = record.State;
  // The one field taken from the manifest, which the check above has shown to be present.
  p.RequireOTP = record.Manifest->RequireOTP;
  p.Recipients = publicRecipients(record.Recipients);
  p.Branding = branding;
  p.UpdatedAt = record.UpdatedAt;
  if (base::Error err = p.Validate()) return base::Fail(err);
  return p;
}

}  // namespace torvex::publicshares::channel
