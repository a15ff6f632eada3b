#include "internal/servertool/serving_state_access.hpp"

#include "base/path.hpp"
#include "pkg/repoworker/repository_deleted.hpp"

namespace torvex::servertool {

const base::Error errReservationAccessDenied =
    base::Error::New("torvex-serving-state: repository is not in the client's active view");

namespace {

// The client's own view; whatever is wrong with it is only a refusal.
base::Result<clientview::View> ownView(const std::string& service_wc,
                                       const std::string& client_id) {
  if (client_id.empty() || client_id.find('/') != std::string::npos || client_id == "." ||
      client_id == "..") {
    return base::Fail(errReservationAccessDenied);
  }
  base::Result<clientview::View> view =
      clientview::Load(base::JoinPath(base::JoinPath(base::JoinPath(service_wc, "clients"), client_id), "view.json"));
  if (!view || view->client_id != client_id) return base::Fail(errReservationAccessDenied);
  return view;
}

}  // namespace

base::Result<clientview::View> authorizedClientView(const std::string& service_wc,
                                                    const std::string& client_id,
                                                    std::string_view repo_id) {
  base::Result<clientview::View> view = ownView(service_wc, client_id);
  if (!view) return view;
  for (const clientview::Repository& repo : view->repositories) {
    if (repo.repo_id == repo_id && repo.state == "active") return view;
  }
  return base::Fail(errReservationAccessDenied);
}

base::Result<authorizedView> authorizedStateView(const std::string& service_wc,
                                                 const std::string& client_id,
                                                 const reservation::v1::Request& request) {
  if (request.Validate()) return base::Fail(errReservationAccessDenied);
  if (request.schema == "torvex.reservation/v2") {
    base::Result<clientview::View> view = ownView(service_wc, client_id);
    if (!view) return base::Fail(view.error());
    if (request.repo_id.empty()) return authorizedView{false, std::move(*view)};
    if (repoworker::RepositoryDeletedForRealm(service_wc, request.repo_id, view->realm_id)) {
      return authorizedView{true, std::move(*view)};
    }
  }
  base::Result<clientview::View> view =
      authorizedClientView(service_wc, client_id, request.repo_id);
  if (!view) return base::Fail(view.error());
  return authorizedView{false, std::move(*view)};
}

}  // namespace torvex::servertool
