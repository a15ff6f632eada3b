#include "base/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto.hpp"

namespace torvex::base {

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  std::size_t size = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key is a valid one.
  static constexpr unsigned char kNoBytes[1] = {0};
  const void* key_ptr = key.empty() ? static_cast<const void*>(kNoBytes) : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                out.size(), &size) == nullptr ||
      size != out.size()) {
    OpenSslFatal("HMAC-SHA256");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace torvex::base
