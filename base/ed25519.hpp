// Ed25519 signatures (RFC 8032) over OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519PublicKey {
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes{};

  // Exactly 32 bytes.
  static Result<Ed25519PublicKey> FromBytes(std::string_view raw);

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;
};

// A private key: the 32-byte seed and the public key derived from it. Made
// only by Ed25519FromSeed or GenerateEd25519, so the two always belong
// together.
class Ed25519PrivateKey {
 public:
  [[nodiscard]] const std::array<std::uint8_t, kEd25519SeedSize>& seed() const { return seed_; }
  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }

 private:
  friend Result<Ed25519PrivateKey> Ed25519FromSeed(std::string_view seed);
  Ed25519PrivateKey() = default;

  std::array<std::uint8_t, kEd25519SeedSize> seed_{};
  Ed25519PublicKey public_key_;
};

// A new key from the cryptographic random source.
Result<Ed25519PrivateKey> GenerateEd25519();

// The key of a 32-byte seed.
Result<Ed25519PrivateKey> Ed25519FromSeed(std::string_view seed);

// The 64-byte signature of `message`.
Result<std::string> Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message);

// True only for a valid signature of `message` by `key`; a signature of the
// wrong length or a key that is not a curve point is simply invalid.
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature);

}  // namespace torvex::base
