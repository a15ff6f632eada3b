/*
 * Answers one request in a fixed order: headers first, then the source check, the setup check and
 * the split of the path, and last the method for the matched route. A step that refuses writes its
 * answer and returns, so later steps can rely on it.
 */
#include "public-shares/web/handler.hpp"

#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/plain_answers.hpp"
#include "public-shares/web/routes.hpp"
#include "public-shares/web/security_headers.hpp"

namespace torvex::publicshares::web {

void Handler::ServeHTTP(base::HTTPResponse& w, base::HTTPRequest& r) const {
  securityHeaders(w);
  // Screening first: a blocked or unknown client, a bad path or an unknown
  // route costs no backchannel request.
  if (Abuse) {
    const std::optional<std::string> source = Abuse->Source(r);
    // Without a source no block can be looked up, so the client is turned away instead of passing
    // unscreened.
    if (!source) return passwordBusy(w);
    if (const base::Duration left = Abuse->Blocked(*source); left > base::Duration::zero()) {
      return sourceBlocked(w, left);
    }
  }
  // A missing backend or a 31-byte key shuts off each route, the demo refusal included.
  if (!Backend || VisitKey.size() < kMinVisitKeyBytes) return renderNotFound(w, notFoundTemplate);
  const std::optional<std::vector<std::string>> parts = routeParts(escapedPath(r));
  if (!parts) return renderNotFound(w, notFoundTemplate);
  const std::vector<std::string>& s = *parts;
  switch (routeOf(s, r.method, Demo)) {
    case Route::DemoRefusal: return renderNotFound(w, demoRefusalTemplate);
    case Route::Entry: return entry(w, r, s[0], s[1]);
    case Route::Bundle: return bundle(w, r, s[0], s[1]);
    case Route::Get: return prepare(w, r, s[0], s[1], s[3]);
    case Route::File: return file(w, r, s[0], s[1], s[3]);
    case Route::NotFound: break;
  }
  renderNotFound(w, notFoundTemplate);
}

base::Time Handler::now() const {
  if (Now) return Now();
  return base::Clock::SystemNow();
}

}  // namespace torvex::publicshares::web
