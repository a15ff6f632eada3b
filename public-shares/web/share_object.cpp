/*
 * Admits one object of a share for the visit behind a request, and puts its content in the cache
 * before the browser is redirected to the file. permitObject tries the visit's own claims first
 * and, if the permit is refused, once more with refreshed claims. Where it returns nothing it has
 * already handed the response to an answering call, so Handler::prepare must stop there without
 * writing. The token returned belongs to the same claims as the admitted request.
 */
#include "public-shares/web/share_object.hpp"

#include "public-shares/cache/store.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/share_urls.hpp"
#include "public-shares/web/visit_flow.hpp"

namespace torvex::publicshares::web {
namespace {

authority::ObjectRequest objectRequest(const visits::visit& claims, const std::string& public_id) {
  return {claims.ChannelID, public_id, claims.Revision, claims.ZizuzProof};
}

}  // namespace

std::optional<permittedObject> permitObject(const Handler& h, base::HTTPResponse& w,
                                            base::HTTPRequest& r, const std::string& alias,
                                            const std::string& slug, const std::string& public_id) {
  const currentVisitState visit = currentVisit(h, r, alias, slug);
  if (!visit.Established) {
    renderNotFound(w, notFoundTemplate);
    return std::nullopt;
  }
  if (!holds(visit.Projection, public_id)) {
    explainWithdrawnObject(h, w, r, alias, slug, public_id, visit.Claims);
    return std::nullopt;
  }
  authority::ObjectRequest request = objectRequest(visit.Claims, public_id);
  base::Result<authority::ObjectPermit> permit = h.Backend->Check(r.ctx, request);
  if (permit) return permittedObject{std::move(request), std::move(*permit), visit.Token};

  // The error of the first check is not looked at: a failure of whatever kind leads to this single
  // refresh.
  const currentVisitState fresh = refreshVisit(h, r.ctx, alias, slug, visit.Claims);
  if (!fresh.Established) {
    renderNotFound(w, notFoundTemplate);
    return std::nullopt;
  }
  if (!holds(fresh.Projection, public_id)) {
    renderListingNotice(h, w, fresh, "", false, kWithdrawnNotice);
    return std::nullopt;
  }
  // Revision and proof come from the claims, so the old request would only repeat the refused
  // question.
  request = objectRequest(fresh.Claims, public_id);
  permit = h.Backend->Check(r.ctx, request);
  if (!permit) {
    renderNotFound(w, notFoundTemplate);
    return std::nullopt;
  }
  return permittedObject{std::move(request), std::move(*permit), fresh.Token};
}

void Handler::prepare(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
                      const std::string& slug, const std::string& public_id) const {
  const std::optional<permittedObject> object = permitObject(*this, w, r, alias, slug, public_id);
  if (!object) return;
  if (Cache) {
    // Opening serves as a test of presence; the reader is closed at once because the redirect
    // target delivers the file.
    if (base::Result<cache::Opened> opened = Cache->Open(object->permit.CacheKey, now())) {
      (void)opened->reader->Close();
    } else if (base::Error err = fillCache(r.ctx, object->request, object->permit.CacheKey)) {
      return downloadFailure(w, err);
    }
  }
  redirectFile(w, r, alias, slug, public_id, object->token);
}

}  // namespace torvex::publicshares::web
