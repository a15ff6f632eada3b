#include "public-shares/manifest/manifest.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace torvex::publicshares::manifest {
namespace {

constexpr std::size_t kMaxInvitationCodePoints = 2000;
constexpr std::string_view kInvitationNotUtf8 =
    "invitation message must be UTF-8 and at most 2000 characters";
constexpr std::string_view kInvitationControl = "invitation message contains a control character";

constexpr std::string_view kVerifierUnsupported =
    "password_hash is not a supported Argon2id verifier";
constexpr std::string_view kVerifierParametersInvalid = "password_hash parameters are invalid";
constexpr std::string_view kVerifierParametersBounds =
    "password_hash parameters are outside supported bounds";
constexpr std::string_view kVerifierSaltDigest = "password_hash salt or digest is invalid";

constexpr std::uint32_t kMinMemoryKiB = 8192;
constexpr std::uint32_t kMaxMemoryKiB = 131072;
constexpr std::uint32_t kMinIterations = 1;
constexpr std::uint32_t kMaxIterations = 8;
constexpr std::uint32_t kMinParallelism = 1;
constexpr std::uint32_t kMaxParallelism = 8;
constexpr std::size_t kMinSaltBytes = 16;
constexpr std::size_t kMaxSaltBytes = 64;
constexpr std::size_t kDigestBytes = 32;

// Control characters among the code points up to U+00FF; TAB, LF and CR are
// allowed in a note that is meant to be laid out as text.
bool is_forbidden_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// One "name=value" parameter of the verifier: the prefix, then an unsigned
// decimal 32-bit number within [minimum, maximum].
base::Result<std::uint32_t> passwordParameter(std::string_view part, std::string_view prefix,
                                              std::uint32_t minimum, std::uint32_t maximum) {
  const auto bounds = [] {
    return base::Fail(base::Error::New(std::string(kVerifierParametersBounds)));
  };
  if (!part.starts_with(prefix)) return bounds();
  const std::string_view digits = part.substr(prefix.size());
  if (digits.empty()) return bounds();
  for (char c : digits) {
    if (c < '0' || c > '9') return bounds();
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return bounds();
  if (value < minimum || value > maximum) return bounds();
  return value;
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
  const std::vector<std::string_view> parts = split(encoded, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id" || parts[2] != "v=19") {
    return base::Error::New(std::string(kVerifierUnsupported));
  }
  const std::vector<std::string_view> params = split(parts[3], ',');
  if (params.size() != 3) return base::Error::New(std::string(kVerifierParametersInvalid));
  if (auto m = passwordParameter(params[0], "m=", kMinMemoryKiB, kMaxMemoryKiB); !m) {
    return m.error();
  }
  if (auto t = passwordParameter(params[1], "t=", kMinIterations, kMaxIterations); !t) {
    return t.error();
  }
  if (auto p = passwordParameter(params[2], "p=", kMinParallelism, kMaxParallelism); !p) {
    return p.error();
  }
  const auto salt = base::Base64Decode(parts[4], base::Padding::kWithout);
  const auto digest = base::Base64Decode(parts[5], base::Padding::kWithout);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes || !digest ||
      digest->size() != kDigestBytes) {
    return base::Error::New(std::string(kVerifierSaltDigest));
  }
  return {};
}

}  // namespace torvex::publicshares::manifest
