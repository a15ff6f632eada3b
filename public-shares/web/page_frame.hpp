// What every page shares: the answer's head, and the document's opening up
// to the body.
#pragma once

#include <string>
#include <string_view>

#include "base/http.hpp"
#include "public-shares/web/html.hpp"

namespace torvex::publicshares::web {

// HTML, not stored anywhere, with `policy`, then the status.
void startPage(base::HTTPResponse& w, std::string policy, int status);

enum class Robots { Index, NoIndex };

// The document in Polish up to the open body: viewport, title (escaped),
// the page's stylesheet inline.
void openDocument(html::Writer& out, std::string_view title, const html::TrustedStylesheet& css,
                  Robots robots);

}  // namespace torvex::publicshares::web
