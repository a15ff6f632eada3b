/*
 * Puts a default content policy and three fixed headers on a response; call it before the head is
 * written.
 */
#include "public-shares/web/security_headers.hpp"

#include <string>

namespace torvex::publicshares::web {

void securityHeaders(base::HTTPResponse& w) {
  auto& h = w.header();
  h.Set("Content-Security-Policy", std::string(kDefaultPolicy));
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
}

}  // namespace torvex::publicshares::web
