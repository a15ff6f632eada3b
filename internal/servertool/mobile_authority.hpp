// What a mobile client may see and do, read from the service working copy:
// its client view, the repositories' canonical records and grants, and its
// realm's branding.
#pragma once

#include <string>
#include <string_view>

#include "internal/mobileworker/interfaces.hpp"
#include "pkg/clientview/view.hpp"

namespace torvex::servertool {

struct clientviewMobileAuthority : mobileworker::Authority {
  std::string ServiceWorkingCopy;
  std::string RepositoriesRoot;

  clientviewMobileAuthority(std::string service_wc, std::string repositories_root)
      : ServiceWorkingCopy(std::move(service_wc)), RepositoriesRoot(std::move(repositories_root)) {}

  [[nodiscard]] base::Result<mobileworker::Projection> List(
      const base::Context& ctx, std::string_view client_id) const override;
  [[nodiscard]] base::Result<mobileworker::View> Resolve(const base::Context& ctx,
                                                         std::string_view client_id,
                                                         std::string_view repo_id) const override;

  // The client's view; ErrAccessDenied when it has none or it names another
  // client.
  [[nodiscard]] base::Result<clientview::View> loadView(std::string_view client_id) const;
  // Whether another realm may write the repository as well; every failure
  // answers true.
  [[nodiscard]] bool sharedWrite(std::string_view realm_id,
                                 const clientview::Repository& entry) const;
};

// The normalised leading colour of an active realm, "#FF6A00" when it has
// no branding, empty when there is none to tell.
std::string realmLeadingColor(const std::string& service_wc, std::string_view realm_id);

}  // namespace torvex::servertool
