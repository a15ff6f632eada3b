// Routes whose handling this build does not hold yet: each answers the
// not-found page, as for an address that does not exist.
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

void Handler::prepare(base::HTTPResponse& w, base::HTTPRequest& /*r*/, const std::string& /*alias*/,
                      const std::string& /*slug*/, const std::string& /*public_id*/) const {
  renderNotFound(w, notFoundTemplate);
}

void Handler::file(base::HTTPResponse& w, base::HTTPRequest& /*r*/, const std::string& /*alias*/,
                   const std::string& /*slug*/, const std::string& /*public_id*/) const {
  renderNotFound(w, notFoundTemplate);
}

}  // namespace torvex::publicshares::web
