#include "public-shares/web/handler.hpp"

#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/security_headers.hpp"

namespace torvex::publicshares::web {

void Handler::ServeHTTP(base::HTTPResponse& w, base::HTTPRequest& /*r*/) const {
  securityHeaders(w);
  renderNotFound(w, notFoundTemplate);
}

base::Time Handler::now() const {
  if (Now) return Now();
  return base::Clock::SystemNow();
}

}  // namespace torvex::publicshares::web
