/*
 * Builds signify-format key and signature files in memory from a fresh Ed25519 key. Generate draws
 * the key number and the key pair, and both file writers put that same number after "Ed" and
 * before their own bytes, which is how a signature is matched to its key.
 */
#include "internal/releaseenvelope/testing.hpp"

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace torvex::releaseenvelope::testing {

base::Result<SignifyKey> SignifyKey::Generate(std::string name) {
  base::Result<std::string> number = base::RandomBytes(8);
  if (!number) return base::Fail(number.error());
  base::Result<base::Ed25519PrivateKey> key = base::GenerateEd25519();
  if (!key) return base::Fail(key.error());
  return SignifyKey(std::move(name), std::move(*number), std::move(*key));
}

std::string SignifyKey::PublicKeyFile() const {
  // The payload is 2 bytes "Ed", the 8-byte key number and the 32-byte public key: 42 bytes, so 56
  // Base64 characters.
  const std::string payload = "Ed" + key_number_ + std::string(base::AsBytes(key_.public_key().bytes));
  return "untrusted comment: " + name_ + " public key\n" + base::Base64Encode(payload) + "\n";
}

base::Result<std::string> SignifyKey::Sign(std::string_view message) const {
  base::Result<std::string> sig = base::Ed25519Sign(key_, message);
  if (!sig) return base::Fail(sig.error());
  return "untrusted comment: verify with " + name_ + ".pub\n" +
         base::Base64Encode("Ed" + key_number_ + *sig) + "\n";
}

}  // namespace torvex::releaseenvelope::testing
