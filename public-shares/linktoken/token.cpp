/*
 * Mints and opens two-part signed tokens. Both directions compute the MAC over the encoded text,
 * so opening needs no decoding until the signature has matched. Failures come back as error
 * results, each check ending the call before the next one runs.
 */
#include "public-shares/linktoken/token.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/hmac.hpp"

namespace torvex::publicshares::linktoken {
namespace {

// HMAC-SHA256 gives 32 bytes, two hex digits each.
constexpr std::size_t kMacDigits = 64;

}  // namespace

std::string SignToken(std::string_view key, std::string_view claims) {
  std::string token = base::Base64URLEncode(claims, base::Padding::kWithout);
  // Taken before the dot is appended, so the MAC covers the first part alone.
  const std::string mac = base::HexEncode(base::AsBytes(base::HmacSha256(key, token)));
  token += '.';
  token += mac;
  return token;
}

base::Result<std::string> OpenToken(std::string_view key, std::string_view token,
                                    std::string_view what) {
  const std::size_t dot = token.find('.');
  // The missing dot is tested first, since the length subtraction below relies on a real position.
  if (dot == std::string_view::npos || std::count(token.begin(), token.end(), '.') != 1 ||
      token.size() - dot - 1 != kMacDigits) {
    return base::Fail(base::Errorf("{} is malformed", what));
  }
  const std::string_view encoded = token.substr(0, dot);
  // Read in either letter case: only minting is held to lower case.
  base::Result<std::string> mac = base::HexDecode(token.substr(dot + 1));
  if (!mac) return base::Fail(mac.error());
  if (!base::ConstantTimeEqual(base::AsBytes(base::HmacSha256(key, encoded)), *mac)) {
    return base::Fail(base::Errorf("{} signature is invalid", what));
  }
  return base::Base64URLDecode(encoded, base::Padding::kWithout);
}

}  // namespace torvex::publicshares::linktoken
