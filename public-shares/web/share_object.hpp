// One object of a share as a visit asks for it: the visit checked, the
// object found in the share and admitted by the authority, with one
// refresh to the latest revision when the first permit is refused.
#pragma once

#include <optional>
#include <string>

#include "base/http.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/web/handler.hpp"

namespace torvex::publicshares::web {

struct permittedObject {
  authority::ObjectRequest request;
  authority::ObjectPermit permit;
  std::string token;  // the visit's, or the fresh one after a refresh
};

// The permit for `public_id` under the request's visit; nothing when an
// answer (not-found page, withdrawn object, listing with the change
// notice) was written instead.
std::optional<permittedObject> permitObject(const Handler& h, base::HTTPResponse& w,
                                            base::HTTPRequest& r, const std::string& alias,
                                            const std::string& slug, const std::string& public_id);

}  // namespace torvex::publicshares::web
