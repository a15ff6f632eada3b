/*
 * Writes the two halves of a one-card page around content that the caller supplies. openCard
 * leaves the main and section elements open, the caller writes into them, and closeCard closes
 * them, adds the footer and flushes. Both halves must use the same writer, in that order.
 */
#include "public-shares/web/card_page.hpp"

#include "public-shares/web/page_frame.hpp"

namespace torvex::publicshares::web {

void openCard(html::Writer& out, const cardLook& look, const html::TrustedMarkup& brand_symbol,
              const html::TrustedStylesheet& css, const html::TrustedURL* logo) {
  openDocument(out, look.Title, css, Robots::Index);
  out.markup("<header class=\"topbar\"><span class=\"brand\"><span class=\"brand-symbol\">")
      .trusted(brand_symbol)
      .markup(
          "</span><span class=\"brand-name\">torvex</span></span></header>"
          "<main class=\"page\"><section class=\"card\">");
  // The logo comes first inside the card; a null pointer leaves out the whole element, so no empty
  // image appears.
  if (logo != nullptr) {
    out.markup("<img class=\"owner-logo\"").url("src", *logo).attr("alt", look.LogoAlt).markup(">");
  }
}

void closeCard(html::Writer& out, const cardLook& look) {
  out.markup("</section></main><footer class=\"footer\">")
      .text(look.Footer)
      .markup("</footer></body></html>");
  // The status is already sent: a failed write has no one to tell.
  (void)out.flush();
}

}  // namespace torvex::publicshares::web
