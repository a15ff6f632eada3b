#include "public-shares/web/access_pages.hpp"

#include "public-shares/web/assets.hpp"
#include "public-shares/web/page_frame.hpp"
#include "public-shares/web/page_policy.hpp"
#include "public-shares/web/page_style.hpp"
#include "public-shares/web/share_stylesheets.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::string_view kAccessTitle = "Dostęp — torvex";

template <class Page>
Page styled(std::string_view base, const channel::Projection& projection) {
  PageStyle style = pageStyle(base, projection.Branding);
  Page page;
  page.BrandSymbol = brandSymbol();
  page.CSS = std::move(style.CSS);
  page.OwnerLogo = std::move(style.OwnerLogo);
  page.HasOwnerLogo = style.HasOwnerLogo;
  return page;
}

template <class Page>
void open(html::Writer& out, const Page& page) {
  openDocument(out, kAccessTitle, page.CSS, Robots::Index);
  out.markup("<header class=\"topbar\"><span class=\"brand\"><span class=\"brand-symbol\">")
      .trusted(page.BrandSymbol)
      .markup(
          "</span><span class=\"brand-name\">torvex</span></span></header>"
          "<main class=\"page\"><section class=\"card\">");
  if (page.HasOwnerLogo) {
    out.markup("<img class=\"owner-logo\"")
        .url("src", page.OwnerLogo)
        .markup(" alt=\"Logo udostępniającego\">");
  }
}

void close(html::Writer& out) {
  out.markup(
      "</section></main><footer class=\"footer\">Bezpieczne udostępnienie Torvex</footer>"
      "</body></html>");
  // The status is already sent: a failed write has no one to tell.
  (void)out.flush();
}

}  // namespace

void renderPassword(base::HTTPResponse& w, const channel::Projection& projection) {
  const auto page = styled<passwordPage>(passwordPageCSS, projection);
  startPage(w, pagePolicy(page.CSS.text()), 200);
  html::Writer out(w);
  open(out, page);
  out.markup(
      "<form class=\"access-form\" method=\"post\">"
      "<label for=\"password\">Hasło</label>"
      "<input id=\"password\" type=\"password\" name=\"password\" "
      "autocomplete=\"current-password\" required autofocus>"
      "<button type=\"submit\">Otwórz</button></form>");
  close(out);
}

void renderRecipient(base::HTTPResponse& w, bool code_sent, bool invalid,
                     const channel::Projection& projection) {
  auto page = styled<recipientPage>(codePageCSS, projection);
  page.CodeSent = code_sent;
  page.Invalid = invalid;
  startPage(w, pagePolicy(page.CSS.text()), 200);
  html::Writer out(w);
  open(out, page);
  if (!page.CodeSent) {
    out.markup(
        "<p class=\"hint\">Dostęp wymaga jednorazowego kodu wysłanego na przypisaną "
        "skrzynkę.</p><form class=\"access-form\" method=\"post\">"
        "<button type=\"submit\" name=\"action\" value=\"send\">Wyślij kod</button>"
        "</form>");
  } else {
    if (page.Invalid) {
      out.markup(
          "<p class=\"notice notice-error\" role=\"alert\">"
          "Kod jest nieprawidłowy lub wygasł.</p>");
    } else {
      out.markup(
          "<p class=\"notice\" role=\"status\">"
          "Jeżeli zaproszenie jest aktywne, kod został wysłany.</p>");
    }
    out.markup(
        "<form class=\"access-form\" method=\"post\">"
        "<input type=\"hidden\" name=\"action\" value=\"verify\">"
        "<label for=\"code\">Kod dostępu</label>"
        "<input id=\"code\" class=\"code-input\" type=\"text\" name=\"code\" "
        "inputmode=\"numeric\" autocomplete=\"one-time-code\" pattern=\"[0-9]{8}\" "
        "minlength=\"8\" maxlength=\"8\" required autofocus>"
        "<button type=\"submit\">Otwórz</button></form>"
        "<form class=\"resend-form\" method=\"post\">"
        "<button type=\"submit\" class=\"secondary\" name=\"action\" value=\"send\">"
        "Wyślij kod ponownie</button></form>");
  }
  close(out);
}

}  // namespace torvex::publicshares::web
