// The frame of the one-card pages (access steps and uploads): top bar,
// optional owner logo, the card, the footer.
#pragma once

#include <string_view>

#include "pkg/realmbranding/branding.hpp"
#include "public-shares/web/assets.hpp"
#include "public-shares/web/html.hpp"
#include "public-shares/web/page_style.hpp"

namespace torvex::publicshares::web {

struct cardLook {
  std::string_view Title;
  std::string_view LogoAlt;
  std::string_view Footer;
};

// A page record with BrandSymbol, CSS, OwnerLogo and HasOwnerLogo, styled
// from `base` and the realm's branding.
template <class Page>
Page styledCard(std::string_view base, const realmbranding::Branding& branding) {
  PageStyle style = pageStyle(base, branding);
  Page page;
  page.BrandSymbol = brandSymbol();
  page.CSS = std::move(style.CSS);
  page.OwnerLogo = std::move(style.OwnerLogo);
  page.HasOwnerLogo = style.HasOwnerLogo;
  return page;
}

// The document up to the inside of the card; `logo` null for none.
void openCard(html::Writer& out, const cardLook& look, const html::TrustedMarkup& brand_symbol,
              const html::TrustedStylesheet& css, const html::TrustedURL* logo);

template <class Page>
void openCardPage(html::Writer& out, const cardLook& look, const Page& page) {
  openCard(out, look, page.BrandSymbol, page.CSS, page.HasOwnerLogo ? &page.OwnerLogo : nullptr);
}

// Closes the card and the document and passes the page on.
void closeCard(html::Writer& out, const cardLook& look);

}  // namespace torvex::publicshares::web
