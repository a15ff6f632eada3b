// How an invitation token is compared: only ever by this hash, so that
// credentials, projections, grants and visits never hold a clear token.
#pragma once

#include <string>
#include <string_view>

namespace torvex::publicshares::gate {

// The lower-case hexadecimal SHA-256 of the token's bytes (64 characters).
std::string TokenHash(std::string_view token);

}  // namespace torvex::publicshares::gate
