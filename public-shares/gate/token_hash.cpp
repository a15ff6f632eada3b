/*
 * Hashes the token without a salt, so equal tokens give equal text.
 */
#include "public-shares/gate/token_hash.hpp"

#include "base/hash.hpp"

namespace torvex::publicshares::gate {

std::string TokenHash(std::string_view token) { return base::Sha256Hex(token); }

}  // namespace torvex::publicshares::gate
