// The grammar of an Argon2id password verifier, read once here for both the
// declaration checks and the link service's password check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::publicshares::manifest {

// "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>", salt and hash
// in standard base64 without padding.
struct PasswordVerifier {
  std::uint32_t MemoryKiB = 0;
  std::uint32_t Iterations = 0;
  std::uint8_t Parallelism = 0;
  std::string Salt;  // 16 to 64 bytes
  std::string Hash;  // 32 bytes
};

// The verifier's parts, or the first rule it breaks as the declaration
// checks word it.
base::Result<PasswordVerifier> ParsePasswordVerifier(std::string_view encoded);

}  // namespace torvex::publicshares::manifest
