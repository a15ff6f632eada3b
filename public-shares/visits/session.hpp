// What the listing page tells about the end of a visit: a notice and a
// countdown bar in the page's own stylesheet.
#pragma once

#include <optional>
#include <string>

#include "base/time.hpp"
#include "public-shares/visits/visit.hpp"

namespace torvex::publicshares::visits {

// The expiry notice, or empty for an open visit and one already over.
std::string sessionDeadline(const visit& claims, base::Time now);

// The countdown bar's style, present only beside a notice.
std::optional<std::string> sessionCountdownCSS(const visit& claims, base::Time now);

}  // namespace torvex::publicshares::visits
