// The public origin of the link web service.
#pragma once

#include <string_view>

namespace torvex::serverconfig {

// True for a URL with the scheme "https", a non-empty host (and optionally
// user information and a numeric port), a path that is empty or "/", and
// neither query nor fragment.
bool IsHTTPSOrigin(std::string_view url);

}  // namespace torvex::serverconfig
