/*
 * Completes a stylesheet base with the owner's accent and ink, appends the dark scheme, and turns
 * a normalised logo into a data URL.
 */
#include "public-shares/web/page_style.hpp"

#include <string>

#include "public-shares/web/stylesheets.hpp"

namespace torvex::publicshares::web {

PageStyle pageStyle(std::string_view base, const realmbranding::Branding& branding) {
  base::Result<realmbranding::Branding> normal = realmbranding::Normalize(branding);
  const realmbranding::Branding chosen =
      normal ? *normal
             : realmbranding::Branding{std::string(realmbranding::kDefaultLeadingColor), "", ""};
  const std::string& accent = chosen.leading_color;
  const std::string_view ink =
      accent == realmbranding::kDefaultLeadingColor ? kDefaultOwnerInk : std::string_view(accent);

  std::string css;
  // The 40 spare bytes cover what is added between the two sheets: 7 + 13 + 7 + 1 = 28 with
  // six-digit colours.
  css.reserve(base.size() + darkSchemeCSS.size() + 40);
  css += base;
  css += accent;
  css += ";--owner-ink:";
  css += ink;
  // Closes the :root rule that base left open; the dark rules must come after it.
  css += "}";
  css += darkSchemeCSS;

  PageStyle style;
  style.CSS = html::TrustedStylesheet(std::move(css));
  if (!chosen.logo_media_type.empty()) {
    style.HasOwnerLogo = true;
    style.OwnerLogo =
        html::TrustedURL("data:" + chosen.logo_media_type + ";base64," + chosen.logo_base64);
  }
  return style;
}

}  // namespace torvex::publicshares::web
