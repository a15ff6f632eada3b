// Keyed digests and the comparison that keeps secrets out of timing.
#pragma once

#include <string_view>

#include "base/hash.hpp"

namespace torvex::base {

// HMAC-SHA256 of `data` under `key` (any length, empty included).
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// True when both byte strings are equal; the time taken does not depend on
// where they differ. Different lengths are unequal (the length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace torvex::base
