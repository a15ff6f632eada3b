/*
 * Checks the parts of an invitation and turns a valid one into a single line of text to paste.
 * EncodeInvitation runs Validate first, so a broken invitation yields an error and no text.
 * newInvitationToken produces tokens in the form that Validate accepts, and invitationTokenHash
 * works on that encoded text, not on the decoded bytes.
 */
#include "pkg/onboarding/invitation.hpp"

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"

namespace torvex::onboarding {

using base::TrimSpace;

const base::Error ErrInvitationInvalid = base::Error::New("onboarding invitation is invalid");

namespace {

constexpr std::size_t kTokenBytes = 32;

bool ContainsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool ValidToken(std::string_view token) {
  // Decoding must succeed and give exactly 32 bytes, which is 43 characters of unpadded text.
  base::Result<std::string> raw = base::Base64URLDecode(token, base::Padding::kWithout);
  return raw && raw->size() == kTokenBytes;
}

bool ValidServerID(std::string_view id) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal; as a plain C string the set would end at its
  // NUL and lose the blanks and line breaks after it.
  return !id.empty() && !ContainsAny(id, "/\\\0\r\n\t "sv) && id != "." && id != "..";
}

bool ValidServerAddress(std::string_view address) {
  using namespace std::string_view_literals;
  return !address.empty() && TrimSpace(address) == address &&
         !ContainsAny(address, "\0\r\n\t /@?#"sv) && address.find("://") == std::string_view::npos;
}

bool ValidKnownHost(std::string_view line) {
  using namespace std::string_view_literals;
  // With the ends trimmed, the blanks around the key type force a field on either side: "host
  // ssh-ed25519" is refused.
  return TrimSpace(line) == line && line.find(" ssh-ed25519 ") != std::string_view::npos &&
         !ContainsAny(line, "\0\r\n"sv);
}

}  // namespace

base::Error Invitation::Validate() const {
  if (Schema != kInvitationSchema || !ValidToken(Token) || !ValidServerID(ServerID) ||
      !ValidServerAddress(ServerAddress) || !ValidKnownHost(KnownHost)) {
    return ErrInvitationInvalid;
  }
  return {};
}

base::Result<std::string> EncodeInvitation(const Invitation& invitation) {
  if (base::Error err = invitation.Validate()) return base::Fail(err);
  base::Result<std::string> json = base::json::EncodeCompact(invitation, base::json::Html::kEscape);
  if (!json) return base::Fail(json.error());
  return std::string(kInvitationTextPrefix) + base::Base64URLEncode(*json, base::Padding::kWithout);
}

base::Result<std::string> newInvitationToken(const base::RandomSource& random) {
  base::Result<std::string> bytes = random(kTokenBytes);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "generate invitation token: {}"));
  // A source may succeed with too few bytes, and a token made from them would later fail
  // ValidToken.
  if (bytes->size() != kTokenBytes) {
    return base::Fail(
        base::Errorf("generate invitation token: short read of {} bytes", bytes->size()));
  }
  return base::Base64URLEncode(*bytes, base::Padding::kWithout);
}

std::string invitationTokenHash(std::string_view token) {
  return base::Base64Encode(base::AsBytes(base::Sha256(token)), base::Padding::kWithout);
}

}  // namespace torvex::onboarding
