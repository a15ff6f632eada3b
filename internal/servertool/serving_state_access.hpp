// Which client view a serving-state query may be answered for: only the
// key's own client, and only repositories its view lists as active (or, on
// v2, deleted for its realm).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/request.hpp"
#include "pkg/reservation/v1/scope.hpp"

namespace torvex::servertool {

// "torvex-serving-state: repository is not in the client's active view"
extern const base::Error errReservationAccessDenied;

struct authorizedView {
  bool deleted = false;
  clientview::View view;
  reservation::v1::ScopeLists lists;  // as the view file held them
};

base::Result<clientview::View> authorizedClientView(const std::string& service_wc,
                                                    const std::string& client_id,
                                                    std::string_view repo_id);

base::Result<authorizedView> authorizedStateView(const std::string& service_wc,
                                                 const std::string& client_id,
                                                 const reservation::v1::Request& request);

}  // namespace torvex::servertool
