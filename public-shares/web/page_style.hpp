// A page's stylesheet and logo from the realm's branding.
#pragma once

#include <string_view>

#include "pkg/realmbranding/branding.hpp"
#include "public-shares/web/html.hpp"

namespace torvex::publicshares::web {

// Owner ink on the default accent, which is too light for text.
inline constexpr std::string_view kDefaultOwnerInk = "#0B1D3A";

struct PageStyle {
  html::TrustedStylesheet CSS;
  bool HasOwnerLogo = false;
  html::TrustedURL OwnerLogo;  // a data: URL of the checked logo
};

// `base` is a page base ending in ":root{--owner-accent:". A branding that
// does not normalise gives the default colour and no logo.
PageStyle pageStyle(std::string_view base, const realmbranding::Branding& branding);

}  // namespace torvex::publicshares::web
