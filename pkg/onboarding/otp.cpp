/*
 * Makes one-time codes from random bytes, brings typed codes back to the same form and hashes a
 * code with HMAC-SHA256 under the pepper; a search for a free port sits beside them. A typed code
 * must pass through parseOTP before hashOTP, because the hash covers the exact characters, case
 * and dash included.
 */
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/hmac.hpp"
#include "base/strings.hpp"
#include "pkg/onboarding/files_internal.hpp"

namespace torvex::onboarding {

namespace {

// 15 bytes split into 5 and 10. Base32 turns 5 bytes into 8 characters, so the groups are 8 and 16
// long and need no padding.
constexpr std::size_t kOTPBytes = 15;
constexpr std::size_t kLocatorBytes = 5;
constexpr std::size_t kLocatorChars = 8;
constexpr std::size_t kSecretChars = 16;

bool IsBase32(std::string_view group) {
  return base::Base32Decode(group, base::Padding::kWithout).has_value();
}

}  // namespace

base::Result<OTPCode> generateOTP(const base::RandomSource& random) {
  base::Result<std::string> bytes = random(kOTPBytes);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() != kOTPBytes) {
    return base::Fail(
        base::Errorf("random source returned {} bytes, want {}", bytes->size(), kOTPBytes));
  }
  const std::string_view raw = *bytes;
  OTPCode otp;
  otp.Locator = base::Base32Encode(raw.substr(0, kLocatorBytes), base::Padding::kWithout);
  otp.Code =
      otp.Locator + "-" + base::Base32Encode(raw.substr(kLocatorBytes), base::Padding::kWithout);
  return otp;
}

base::Result<OTPCode> parseOTP(std::string_view presented) {
  const std::string code = base::ToUpperASCII(base::TrimSpace(presented));
  const std::size_t dash = code.find('-');
  // A missing dash gives npos and fails here too. A second dash passes at the right length of 25
  // but is then refused as base32.
  if (dash != kLocatorChars || code.size() != kLocatorChars + 1 + kSecretChars) {
    return base::Fail(ErrOTPInvalid);
  }
  const std::string_view view = code;
  if (!IsBase32(view.substr(0, dash)) || !IsBase32(view.substr(dash + 1))) {
    return base::Fail(ErrOTPInvalid);
  }
  return OTPCode{.Code = code, .Locator = code.substr(0, dash)};
}

// Both ends belong to the range. If first is above last, the loop does not run and the answer is
// ErrNoReversePort.
base::Result<std::uint16_t> firstFreePort(std::uint16_t first, std::uint16_t last,
                                          const std::function<bool(std::uint16_t)>& taken) {
  // Counted wider than a port, so a range ending at 65535 ends.
  for (std::uint32_t port = first; port <= last; ++port) {
    if (!taken(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return base::Fail(ErrNoReversePort);
}

std::string FilesInternal::hashOTP(std::string_view code) const {
  return base::Base64URLEncode(base::AsBytes(base::HmacSha256(f_.pepper_, code)),
                               base::Padding::kWithout);
}

}  // namespace torvex::onboarding
