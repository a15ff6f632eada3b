// The not-found and demo refusal pages: every refusal a visitor must not
// tell apart from a missing address.
#pragma once

#include "base/http.hpp"

namespace torvex::publicshares::web {

enum class ErrorPage { NotFound, DemoRefusal };
inline constexpr ErrorPage notFoundTemplate = ErrorPage::NotFound;
inline constexpr ErrorPage demoRefusalTemplate = ErrorPage::DemoRefusal;

// Status 404 with the page's own policy; a failed write is not reported,
// the status is already sent.
void renderNotFound(base::HTTPResponse& w, ErrorPage page);

}  // namespace torvex::publicshares::web
