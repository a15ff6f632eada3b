/*
 * Recomputes style hashes and cuts pieces out of rendered text, so tests can check pages without
 * calling the code that built them.
 */
#include "public-shares/web/page_testing.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace torvex::publicshares::web {

std::string OpenSSLHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating NUL that n
  // does not count.
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Between(const std::string& text, std::string_view open, std::string_view close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return "<missing>";
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return "<unclosed>";
  return text.substr(a + open.size(), b - a - open.size());
}

}  // namespace torvex::publicshares::web
