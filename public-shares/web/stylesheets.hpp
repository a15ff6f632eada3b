// The pages' own stylesheets, one minified line each. A page base ends
// with the open rule ":root{--owner-accent:" that pageStyle completes.
#pragma once

#include <string_view>

namespace torvex::publicshares::web {

// The not-found and demo refusal pages: complete, with its dark scheme,
// accent fixed.
extern const std::string_view errorPageCSS;
// Appended to every page base: the dark palette.
extern const std::string_view darkSchemeCSS;

}  // namespace torvex::publicshares::web
