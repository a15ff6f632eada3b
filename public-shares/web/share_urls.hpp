// The addresses the link pages send visitors to. Alias, slug and public id
// go in as path segments, tokens and invitations as query values.
#pragma once

#include <string>
#include <string_view>

#include "base/http.hpp"

namespace torvex::publicshares::web {

// `base` with the query of `invite` (only when given) and `v`.
std::string visitURL(std::string_view base, std::string_view token, std::string_view invitation);

// The share address, with its invitation when given.
std::string latestURL(std::string_view alias, std::string_view slug, std::string_view invitation);

// "/" A "/" S, escaped.
std::string shareAddress(std::string_view alias, std::string_view slug);

// A 303 to `location`.
void seeOther(base::HTTPResponse& w, const std::string& location);

// A 303 to the download of one object.
void redirectFile(base::HTTPResponse& w, const base::HTTPRequest& r, std::string_view alias,
                  std::string_view slug, std::string_view public_id, std::string_view token);

}  // namespace torvex::publicshares::web
