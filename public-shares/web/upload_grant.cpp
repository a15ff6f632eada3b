/*
 * Mints and checks the signed grant that ties one invitation and epoch to one upload channel until
 * an expiry. Signing encodes the claims as compact JSON and passes them to the token codec.
 * Verifying works from the outside in: signature, claims, subject, then the channel's recipients
 * as they stand in the given projection. The grant carries the invitation only as its hash.
 */
#include "public-shares/web/upload_grant.hpp"

#include <vector>

#include "base/hmac.hpp"
#include "base/uuid.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/linktoken/token.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::string_view kWhat = "upload grant";
constexpr std::string_view kKind = "upload";

// Keeps empty pieces, so "upload::" gives three parts, the last two empty, and the caller can tell
// a missing part from an empty one. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> splitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string uploadSubject(std::string_view invitation, std::string_view epoch) {
  return std::string(kKind) + ":" + gate::TokenHash(invitation) + ":" + std::string(epoch);
}

base::Result<std::string> signUploadGrant(std::string_view key, const uploadGrant& claims) {
  base::Result<std::string> json = base::json::EncodeCompact(claims, base::json::Html::kKeep);
  if (!json) return base::Fail(json.error());
  return linktoken::SignToken(key, *json);
}

base::Error verifyUploadGrant(std::string_view key, std::string_view token,
                              std::string_view invitation,
                              const channel::UploadProjection& projection, base::Time now) {
  base::Result<std::string> json = linktoken::OpenToken(key, token, kWhat);
  if (!json) return json.error();
  uploadGrant claims;
  // Decoding comes first, so the claims are compared only once they are filled.
  if (base::json::Decode(*json, claims, base::json::Mode::kStrict) || claims.V != 1 ||
      claims.K != kKind || claims.ChannelID != projection.ChannelID ||
      now.unix_seconds() >= claims.ExpiresAt) {
    return base::Error::New("upload grant claims are invalid");
  }
  const std::vector<std::string_view> subject = splitColons(claims.Subject);
  if (subject.size() != 3 || subject[0] != kKind || subject[2].empty()) {
    return base::Error::New("upload grant subject is invalid");
  }
  if (!base::ParseUuid(subject[2])) return base::Error::New("upload grant epoch is invalid");
  // The recipient list is consulted again here, so taking an invitation off the channel ends its
  // grants before they expire.
  if (!base::ConstantTimeEqual(subject[1], gate::TokenHash(invitation)) ||
      !uploadAuthorized(invitation, projection)) {
    return base::Error::New("upload grant is no longer authorized");
  }
  return {};
}

bool uploadAuthorized(std::string_view invitation, const channel::UploadProjection& projection) {
  if (invitation.empty() || projection.Recipients.empty()) return false;
  const std::string hash = gate::TokenHash(invitation);
  bool found = false;
  for (const channel::PublicRecipient& r : projection.Recipients) {
    // `|=` evaluates the comparison for each recipient, where `||` would stop comparing after the
    // first match and let the timing show its position.
    found |= base::ConstantTimeEqual(hash, r.InvitationHash);
  }
  return found;
}

}  // namespace torvex::publicshares::web
