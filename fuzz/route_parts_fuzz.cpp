// Splitting a request path. The input is the path as sent, escapes kept.
// An accepted path gives non-empty segments free of "/", "\" and NUL that
// escape and split back to themselves, and a route for every method.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "public-shares/web/routes.hpp"

namespace {

namespace web = torvex::publicshares::web;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "route_parts_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto parts = web::routeParts(path);
  if (!parts) return 0;
  Check(!parts->empty(), "no segments");
  std::string again;
  for (const std::string& segment : *parts) {
    Check(!segment.empty(), "empty segment");
    Check(segment.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos,
          "separator or NUL in a segment");
    again += "/" + torvex::base::PathEscape(segment);
  }
  Check(web::routeParts(again) == parts, "escaped segments split differently");
  for (std::string_view method : {"GET", "HEAD", "POST", "PUT"}) {
    for (bool demo : {false, true}) {
      const web::Route route = web::routeOf(*parts, method, demo);
      if (demo && (parts->size() == 3 || parts->size() == 4)) {
        Check(route == web::Route::DemoRefusal, "demo path of 3 or 4 segments served");
      }
      if (route == web::Route::Entry) Check(parts->size() == 2, "entry of another length");
    }
  }
  return 0;
}
