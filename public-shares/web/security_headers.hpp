// The headers every answer of the link pages carries.
#pragma once

#include <string_view>

#include "base/http.hpp"

namespace torvex::publicshares::web {

// Admits nothing; pages replace it with their own policy.
inline constexpr std::string_view kDefaultPolicy =
    "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// Sets, replacing earlier values, the policy, "no-referrer", "nosniff" and
// "DENY" headers.
void securityHeaders(base::HTTPResponse& w);

}  // namespace torvex::publicshares::web
