/*
 * Builds the two fixed pages that go out with status 404, one for a missing share and one for a
 * demo server's refusal. renderNotFound sends the status and policy first, then writes the
 * document head, the shared top bar, one of the two bodies and the closing tags, and flushes. The
 * stylesheet and the policy come from the same constant and are built once, on first use. Nothing
 * from the request or the error enters the markup.
 */
#include "public-shares/web/error_pages.hpp"

#include "public-shares/web/assets.hpp"
#include "public-shares/web/html.hpp"
#include "public-shares/web/page_frame.hpp"
#include "public-shares/web/page_policy.hpp"
#include "public-shares/web/stylesheets.hpp"

namespace torvex::publicshares::web {
namespace {

// A local static is built by the first caller even when several threads arrive together, and the
// returned reference stays valid for later requests.
const html::TrustedStylesheet& ErrorCSS() {
  static const html::TrustedStylesheet css{std::string(errorPageCSS)};
  return css;
}

// Derived from the very text that ErrorCSS puts into the page. If the two used different text, the
// policy would no longer describe the stylesheet sent with it.
const std::string& ErrorPolicy() {
  static const std::string policy = pagePolicy(errorPageCSS);
  return policy;
}

// The badge names 404 outright, so it must change together with the status in renderNotFound.
void TopBar(html::Writer& out, const html::TrustedMarkup& symbol) {
  out.markup("<header class=\"topbar\"><span class=\"brand\"><span class=\"brand-symbol\">")
      .trusted(symbol)
      .markup("</span><span class=\"brand-name\">torvex</span></span>"
              "<span class=\"badge\">HTTP ERROR 404</span></header>");
}

// Opens and closes its own main element; only body and html are left for renderNotFound to close.
void NotFoundBody(html::Writer& out) {
  out.markup("<main class=\"page\"><section class=\"card\">"
             "<h1>Przestrzeń niedostępna :(</h1>"
             "<p class=\"lead\">Adres jest nieprawidłowy albo udostępnienie wygasło.</p>"
             "<p class=\"hint\">Jeśli to pomyłka, poproś nadawcę o aktualny link.</p>"
             "<p class=\"actions\"><a class=\"home\" href=\"/\" rel=\"nofollow\">Strona główna</a>"
             "</p></section></main>"
             "<footer class=\"footer\">Bezpieczne udostępnienie Torvex</footer>");
}

// Carries Polish and English together, so no language has to be chosen. The second card is marked
// lang="en" to tell it apart from the rest of the page.
void DemoRefusalBody(html::Writer& out) {
  out.markup("<main class=\"page\"><section class=\"card\">"
             "<h1>To jest serwer demonstracyjny</h1>"
             "<p class=\"lead\">Udostępnienia publiczne pokazują tu tylko listę plików. "
             "Pobieranie i przesyłanie plików jest wyłączone.</p>"
             "<p class=\"hint\">Serwer demo nie służy do rozpowszechniania ani zbierania "
             "własnych materiałów.</p></section>"
             "<section class=\"card\" lang=\"en\">"
             "<h1>This is a demo server</h1>"
             "<p class=\"lead\">Public shares here show the file list only. "
             "Downloading and uploading files is switched off.</p>"
             "<p class=\"hint\">The demo server is not for distributing or collecting your own "
             "material.</p></section>"
             "<p class=\"actions\"><a class=\"home\" href=\"/\" rel=\"nofollow\">"
             "Strona główna · Home</a></p></main>"
             "<footer class=\"footer\">Torvex demo</footer>");
}

}  // namespace

void renderNotFound(base::HTTPResponse& w, ErrorPage page) {
  // Status and headers have to go before any of the body, and both pages use the same 404.
  startPage(w, ErrorPolicy(), 404);
  html::Writer out(w);
  // Any value other than DemoRefusal falls to the not-found page. Both branches ask for NoIndex,
  // unlike the card pages.
  if (page == ErrorPage::DemoRefusal) {
    openDocument(out, "Serwer demonstracyjny · Demo server — torvex", ErrorCSS(), Robots::NoIndex);
    TopBar(out, brandSymbol());
    DemoRefusalBody(out);
  } else {
    openDocument(out, "Nie znaleziono — torvex", ErrorCSS(), Robots::NoIndex);
    TopBar(out, brandSymbol());
    NotFoundBody(out);
  }
  out.markup("</body></html>");
  // The status is already sent: a failed write has no one to tell.
  (void)out.flush();
}

}  // namespace torvex::publicshares::web
