#include "pkg/onboarding/invitation.hpp"

#include "base/encoding.hpp"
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
  base::Result<std::string> raw = base::Base64URLDecode(token, base::Padding::kWithout);
  return raw && raw->size() == kTokenBytes;
}

bool ValidServerID(std::string_view id) {
  using namespace std::string_view_literals;
  return !id.empty() && !ContainsAny(id, "/\\\0\r\n\t "sv) && id != "." && id != "..";
}

bool ValidServerAddress(std::string_view address) {
  using namespace std::string_view_literals;
  return !address.empty() && TrimSpace(address) == address &&
         !ContainsAny(address, "\0\r\n\t /@?#"sv) && address.find("://") == std::string_view::npos;
}

bool ValidKnownHost(std::string_view line) {
  using namespace std::string_view_literals;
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

}  // namespace torvex::onboarding
