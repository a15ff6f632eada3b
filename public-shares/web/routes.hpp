// Splitting a request path into its segments and finding its route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"

namespace torvex::publicshares::web {

// The decoded segments of an escaped path, leading and trailing "/"
// stripped; nullopt for an empty path, a bad escape, an empty segment, or
// a segment holding "/", "\" or NUL once decoded.
std::optional<std::vector<std::string>> routeParts(std::string_view escaped_path);

// The path of the request target as sent, escapes kept.
std::string escapedPath(const base::HTTPRequest& r);

enum class Route { NotFound, DemoRefusal, Entry, Bundle, Get, File };

// The route of a split path; `demo` turns every three- and four-segment
// path into the demo refusal, whatever the method.
Route routeOf(const std::vector<std::string>& segments, std::string_view method, bool demo);

}  // namespace torvex::publicshares::web
