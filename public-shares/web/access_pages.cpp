/*
 * Writes the password page and the one-time code page as branded cards. Both renderers follow one
 * order: build the page data with its stylesheet, start the response with a policy made from that
 * stylesheet's text, then open the card, write the forms and close it. The code notice and field
 * are separate functions so that other code steps can share them.
 */
#include "public-shares/web/access_pages.hpp"

#include "public-shares/web/card_page.hpp"
#include "public-shares/web/page_frame.hpp"
#include "public-shares/web/page_policy.hpp"
#include "public-shares/web/share_stylesheets.hpp"

namespace torvex::publicshares::web {
namespace {

constexpr std::string_view kAccessTitle = "Dostęp — torvex";

constexpr cardLook kAccessLook{kAccessTitle, "Logo udostępniającego",
                               "Bezpieczne udostępnienie Torvex"};

}  // namespace

void writeCodeNotice(html::Writer& out, bool invalid) {
  if (invalid) {
    out.markup(
        "<p class=\"notice notice-error\" role=\"alert\">Kod jest nieprawidłowy lub wygasł.</p>");
  } else {
    // Worded as a condition, so the page does not tell the visitor whether the invitation is
    // active.
    out.markup(
        "<p class=\"notice\" role=\"status\">"
        "Jeżeli zaproszenie jest aktywne, kod został wysłany.</p>");
  }
}

// A text input rather than a number keeps leading zeros, as in 00123456; inputmode still asks for
// a numeric keypad. The pattern admits exactly eight digits.
void writeCodeField(html::Writer& out) {
  out.markup(
      "<label for=\"code\">Kod dostępu</label>"
      "<input id=\"code\" class=\"code-input\" type=\"text\" name=\"code\" "
      "inputmode=\"numeric\" autocomplete=\"one-time-code\" pattern=\"[0-9]{8}\" "
      "minlength=\"8\" maxlength=\"8\" required autofocus>");
}

void renderPassword(base::HTTPResponse& w, const channel::Projection& projection) {
  const auto page = styledCard<passwordPage>(passwordPageCSS, projection.Branding);
  startPage(w, pagePolicy(page.CSS.text()), 200);
  html::Writer out(w);
  openCardPage(out, kAccessLook, page);
  out.markup(
      "<form class=\"access-form\" method=\"post\">"
      "<label for=\"password\">Hasło</label>"
      "<input id=\"password\" type=\"password\" name=\"password\" "
      "autocomplete=\"current-password\" required autofocus>"
      "<button type=\"submit\">Otwórz</button></form>");
  closeCard(out, kAccessLook);
}

void renderRecipient(base::HTTPResponse& w, bool code_sent, bool invalid,
                     const channel::Projection& projection) {
  auto page = styledCard<recipientPage>(codePageCSS, projection.Branding);
  page.CodeSent = code_sent;
  page.Invalid = invalid;
  startPage(w, pagePolicy(page.CSS.text()), 200);
  html::Writer out(w);
  openCardPage(out, kAccessLook, page);
  // `invalid` has no effect until a code was sent, since this branch shows no notice.
  if (!page.CodeSent) {
    out.markup(
        "<p class=\"hint\">Dostęp wymaga jednorazowego kodu wysłanego na przypisaną "
        "skrzynkę.</p><form class=\"access-form\" method=\"post\">"
        "<button type=\"submit\" name=\"action\" value=\"send\">Wyślij kod</button>"
        "</form>");
  } else {
    writeCodeNotice(out, page.Invalid);
    // The hidden field makes this form post action=verify, also when it is submitted with Enter;
    // the send buttons post action=send.
    out.markup(
        "<form class=\"access-form\" method=\"post\">"
        "<input type=\"hidden\" name=\"action\" value=\"verify\">");
    writeCodeField(out);
    // Resending has a form of its own, because the required code field would otherwise block it
    // while empty.
    out.markup(
        "<button type=\"submit\">Otwórz</button></form>"
        "<form class=\"resend-form\" method=\"post\">"
        "<button type=\"submit\" class=\"secondary\" name=\"action\" value=\"send\">"
        "Wyślij kod ponownie</button></form>");
  }
  closeCard(out, kAccessLook);
}

}  // namespace torvex::publicshares::web
