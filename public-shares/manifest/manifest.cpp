#include "public-shares/manifest/manifest.hpp"

#include <string>

#include "base/utf8.hpp"
#include "public-shares/manifest/verifier.hpp"

namespace torvex::publicshares::manifest {
namespace {

constexpr std::size_t kMaxInvitationCodePoints = 2000;
constexpr std::string_view kInvitationNotUtf8 =
    "invitation message must be UTF-8 and at most 2000 characters";
constexpr std::string_view kInvitationControl = "invitation message contains a control character";

// Control characters among the code points up to U+00FF; TAB, LF and CR are
// allowed in a note that is meant to be laid out as text.
bool is_forbidden_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

base::Error ValidateInvitationMessage(std::string_view message) {
  std::size_t count = 0;
  bool control = false;
  for (std::size_t pos = 0; pos < message.size();) {
    const base::Utf8Rune rune = base::DecodeRune(message, pos);
    if (!rune.valid) return base::Error::New(std::string(kInvitationNotUtf8));
    if (is_forbidden_control(rune.code)) control = true;
    ++count;
    pos += rune.size;
  }
  // The length and encoding rule is decided before the control rule.
  if (count > kMaxInvitationCodePoints) return base::Error::New(std::string(kInvitationNotUtf8));
  if (control) return base::Error::New(std::string(kInvitationControl));
  return {};
}

base::Error ValidatePasswordVerifier(std::string_view encoded) {
  base::Result<PasswordVerifier> parsed = ParsePasswordVerifier(encoded);
  return parsed ? base::Error() : parsed.error();
}

}  // namespace torvex::publicshares::manifest
