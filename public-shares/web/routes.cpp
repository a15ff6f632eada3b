/*
 * Cuts a request path into decoded segments and maps their count, the third segment and the method
 * to a route. Callers pass the path with its escapes intact, since decoding before the split would
 * turn an escaped slash into a separator.
 */
#include "public-shares/web/routes.hpp"

#include "base/url.hpp"

namespace torvex::publicshares::web {

std::optional<std::vector<std::string>> routeParts(std::string_view escaped_path) {
  const std::size_t first = escaped_path.find_first_not_of('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t last = escaped_path.find_last_not_of('/');
  std::string_view rest = escaped_path.substr(first, last - first + 1);

  std::vector<std::string> segments;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    if (raw.empty()) return std::nullopt;
    base::Result<std::string> segment = base::PathUnescape(raw);
    // The length 3 is given because the NUL would otherwise end the set early. "b%2Fc" decodes to
    // "b/c" and is refused.
    if (!segment || segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

std::string escapedPath(const base::HTTPRequest& r) {
  if (!r.uri.empty()) return r.uri.substr(0, r.uri.find_first_of("?#"));
  // No target as sent: escape the decoded path segment by segment.
  std::string out;
  std::string_view rest = r.path;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Splitting before escaping keeps the separators: "/a b/c" becomes "/a%20b/c".
    out += base::PathEscape(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    rest = rest.substr(slash + 1);
  }
  return out;
}

Route routeOf(const std::vector<std::string>& segments, std::string_view method, bool demo) {
  const std::size_t n = segments.size();
  // Must come before the method and name checks. Two-segment paths pass on, so the entry page
  // still works in a demo.
  if (demo && (n == 3 || n == 4)) return Route::DemoRefusal;
  if (n == 2) return method == "GET" || method == "POST" ? Route::Entry : Route::NotFound;
  if (n == 3 && segments[2] == "bundle" && method == "POST") return Route::Bundle;
  if (n == 4 && segments[2] == "get" && method == "GET") return Route::Get;
  if (n == 4 && segments[2] == "file" && (method == "GET" || method == "HEAD")) {
    return Route::File;
  }
  return Route::NotFound;
}

}  // namespace torvex::publicshares::web
