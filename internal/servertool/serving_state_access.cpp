/*
 * Decides whether a client may be answered about a repository by loading that client's stored view
 * and looking the repository up in it. Both public functions start from the same file reader. The
 * state variant validates the request first and, on v2, settles requests without a repository and
 * deleted repositories before it falls back to the plain lookup. Each failure comes back as the
 * one access error, so a caller cannot tell a missing file from an unlisted repository. Nothing is
 * cached between calls.
 */
#include "internal/servertool/serving_state_access.hpp"

#include <fcntl.h>

#include "base/files.hpp"
#include "base/path.hpp"
#include "pkg/repoworker/repository_deleted.hpp"

namespace torvex::servertool {

const base::Error errReservationAccessDenied =
    base::Error::New("torvex-serving-state: repository is not in the client's active view");

namespace {

// The client's own view; whatever is wrong with it is only a refusal.
base::Result<authorizedView> ownView(const std::string& service_wc,
                                     const std::string& client_id) {
  // The id becomes one path component below clients/, so this test has to come before the join:
  // ".." would name the parent directory and "a/b" a deeper one.
  if (client_id.empty() || client_id.find('/') != std::string::npos || client_id == "." ||
      client_id == "..") {
    return base::Fail(errReservationAccessDenied);
  }
  const std::string path =
      base::JoinPath(base::JoinPath(base::JoinPath(service_wc, "clients"), client_id), "view.json");
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(errReservationAccessDenied);
  base::Result<std::string> text = base::ReadAll(fd->get(), clientview::kMaxViewBytes);
  if (!text) return base::Fail(errReservationAccessDenied);
  base::Result<clientview::View> view = clientview::Decode(*text);
  // The file must name the client whose directory it lies in; a view copied over from another
  // client is refused.
  if (!view || view->client_id != client_id) return base::Fail(errReservationAccessDenied);
  return authorizedView{false, std::move(*view), reservation::v1::ScopeListsOf(*text)};
}

}  // namespace

base::Result<clientview::View> authorizedClientView(const std::string& service_wc,
                                                    const std::string& client_id,
                                                    std::string_view repo_id) {
  base::Result<authorizedView> own = ownView(service_wc, client_id);
  if (!own) return base::Fail(own.error());
  for (const clientview::Repository& repo : own->view.repositories) {
    // The view is moved out while repo still refers into it, which works because the function
    // returns at once.
    if (repo.repo_id == repo_id && repo.state == "active") return std::move(own->view);
  }
  return base::Fail(errReservationAccessDenied);
}

base::Result<authorizedView> authorizedStateView(const std::string& service_wc,
                                                 const std::string& client_id,
                                                 const reservation::v1::Request& request) {
  if (request.Validate()) return base::Fail(errReservationAccessDenied);
  if (request.schema == "torvex.reservation/v2") {
    base::Result<authorizedView> own = ownView(service_wc, client_id);
    if (!own) return own;
    // A v2 request without a repository id concerns the client as a whole, so no entry has to be
    // active.
    if (request.repo_id.empty()) return own;
    // Runs before the active lookup, because a deleted repository need not be listed as active any
    // more and would be refused there. The realm comes from the view, not from the request.
    if (repoworker::RepositoryDeletedForRealm(service_wc, request.repo_id, own->view.realm_id)) {
      own->deleted = true;
      return own;
    }
  }
  base::Result<clientview::View> view =
      authorizedClientView(service_wc, client_id, request.repo_id);
  if (!view) return base::Fail(view.error());
  // The lists stay empty on this path; the v2 returns above carry them.
  return authorizedView{false, std::move(*view), {}};
}

}  // namespace torvex::servertool
