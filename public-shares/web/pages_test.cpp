/*
 * Checks the error pages, the content security policies, the branded stylesheet and the limit on
 * password checks. The page tests render into a Recorder and read back its status, headers and
 * body. Policy hashes are compared with OpenSSLHash, so an error in sourceHash cannot confirm
 * itself. The branding test takes the whole path from a Branding through pageStyle to the hash in
 * pagePolicy.
 */
#include <gtest/gtest.h>
#include <png.h>

#include "pkg/realmbranding/testing.hpp"
#include "public-shares/web/assets.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/page_policy.hpp"
#include "public-shares/web/page_style.hpp"
#include "public-shares/web/page_testing.hpp"
#include "public-shares/web/password_check_slot.hpp"
#include "public-shares/web/recorder_testing.hpp"
#include "public-shares/web/security_headers.hpp"
#include "public-shares/web/stylesheets.hpp"

namespace torvex::publicshares::web {
namespace {

// Cuts the hash out from between its prefix and the closing quote. A policy without a style hash
// gives Between's marker, which then fails the comparison.
std::string StyleHashOfPolicy(const std::string& policy) {
  return Between(policy, "style-src 'sha256-", "'");
}

TEST(ErrorPagesTest, NotFoundPage) {
  Recorder w;
  // Run first, so the page is rendered over headers that are already set.
  securityHeaders(w);
  renderNotFound(w, notFoundTemplate);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent.Get("X-Frame-Options"), "DENY");
  // Exactly one value shows that the page's policy replaced an earlier one instead of being added
  // beside it; browsers enforce every policy they receive.
  EXPECT_EQ(w.sent.Values("Content-Security-Policy").size(), 1u);
  for (std::string_view text :
       {"<html lang=\"pl\">", "<title>Nie znaleziono — torvex</title>",
        "<meta name=\"robots\" content=\"noindex,nofollow\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        ">torvex<", ">HTTP ERROR 404<", ">Przestrzeń niedostępna :(<",
        ">Adres jest nieprawidłowy albo udostępnienie wygasło.<",
        ">Jeśli to pomyłka, poproś nadawcę o aktualny link.<",
        "href=\"/\" rel=\"nofollow\">Strona główna<", ">Bezpieczne udostępnienie Torvex<"}) {
    EXPECT_NE(w.body.find(text), std::string::npos) << text;
  }
  EXPECT_NE(w.body.find(brandSymbol().text()), std::string::npos);
  // The English card belongs to the demo refusal page, so finding it here would mean the templates
  // were mixed up.
  EXPECT_EQ(w.body.find("This is a demo server"), std::string::npos);
}

TEST(ErrorPagesTest, DemoRefusalPageIsA404WithBothCards) {
  Recorder w;
  renderNotFound(w, demoRefusalTemplate);
  EXPECT_EQ(w.status, 404);
  for (std::string_view text :
       {"<title>Serwer demonstracyjny · Demo server — torvex</title>", ">HTTP ERROR 404<",
        "noindex,nofollow", ">To jest serwer demonstracyjny<",
        ">Udostępnienia publiczne pokazują tu tylko listę plików. Pobieranie i przesyłanie "
        "plików jest wyłączone.<",
        ">Serwer demo nie służy do rozpowszechniania ani zbierania własnych materiałów.<",
        "lang=\"en\"><h1>This is a demo server<",
        ">Public shares here show the file list only. Downloading and uploading files is "
        "switched off.<",
        ">The demo server is not for distributing or collecting your own material.<",
        "href=\"/\" rel=\"nofollow\">Strona główna · Home<", ">Torvex demo<"}) {
    EXPECT_NE(w.body.find(text), std::string::npos) << text;
  }
}

TEST(ErrorPagesTest, PolicyHashIsTheDigestOfTheStyleElement) {
  for (ErrorPage page : {notFoundTemplate, demoRefusalTemplate}) {
    Recorder w;
    renderNotFound(w, page);
    // Hashes the style text as it stands in the body, because that is what a browser compares with
    // the policy.
    const std::string css = Between(w.body, "<style>", "</style>");
    EXPECT_EQ(css, errorPageCSS);
    const std::string policy = w.sent.Get("Content-Security-Policy");
    EXPECT_EQ(policy, "default-src 'none'; style-src 'sha256-" + OpenSSLHash(css) +
                          "'; img-src data:; form-action 'self'; base-uri 'none'; "
                          "frame-ancestors 'none'");
    // Base64 turns 32 bytes into 44 characters, padding included. A missing hash would give a
    // marker of another length.
    EXPECT_EQ(StyleHashOfPolicy(policy).size(), 44u);
  }
}

TEST(ErrorPagesTest, StylesheetsAreOneLineAndTheErrorPageHasItsDarkScheme) {
  for (std::string_view css : {errorPageCSS, darkSchemeCSS}) {
    EXPECT_EQ(css.find('\n'), std::string_view::npos);
    // A closing style tag inside the CSS would end the inline element early and spill the rest
    // into the page.
    EXPECT_EQ(css.find("</"), std::string_view::npos);
  }
  EXPECT_NE(errorPageCSS.find("#ff6a00"), std::string_view::npos);
  EXPECT_NE(errorPageCSS.find("prefers-color-scheme:dark"), std::string_view::npos);
  EXPECT_TRUE(darkSchemeCSS.starts_with("@media (prefers-color-scheme:dark){"));
}

TEST(PagePolicyTest, UploadPageAdmitsItsScriptOnlyWhileTheFormIsShown) {
  const std::string css = "b{}:root{--owner-accent:#FF6A00}";
  // The whole string is compared, so a reordered directive or a changed separator fails too. The
  // script hash comes last, after the shared tail.
  EXPECT_EQ(uploadPagePolicy(css, OpenSSLHash("let a=1;")),
            "default-src 'none'; style-src 'sha256-" + OpenSSLHash(css) +
                "'; img-src data: blob:; connect-src 'self'; form-action 'self'; base-uri "
                "'none'; frame-ancestors 'none'; script-src 'sha256-" +
                OpenSSLHash("let a=1;") + "'");
  // An empty hash must leave the directive out altogether, not produce one with an empty source.
  EXPECT_EQ(uploadPagePolicy(css, "").find("script-src"), std::string::npos);
}

TEST(PageStyleTest, BrandingGivesAccentInkAndLogo) {
  // A real PNG is needed because a logo that does not decode makes the whole branding fall back to
  // the defaults, as the "%%%" case shows.
  const std::string png = realmbranding::testing::MakePng(
      4, 4, PNG_FORMAT_RGBA, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; });
  const std::string png64 = base::Base64Encode(png);
  // Each case gives the text expected right after base. "#ff6a00" is upper-cased to the default
  // accent and so takes the dark ink, while "#12ab34" becomes "#12AB34" and serves as its own ink.
  // "red" is no accepted colour and gives the defaults.
  struct Case {
    realmbranding::Branding in;
    std::string accent_and_ink;
    std::string logo;  // empty: none
  } cases[] = {
      {{"#ff6a00", "", ""}, "#FF6A00;--owner-ink:#0B1D3A", ""},
      {{"", "", ""}, "#FF6A00;--owner-ink:#0B1D3A", ""},
      {{"#12ab34", "", ""}, "#12AB34;--owner-ink:#12AB34", ""},
      {{"#12AB34", "image/png", png64}, "#12AB34;--owner-ink:#12AB34",
       "data:image/png;base64," + png64},
      // The logo does not decode: default colour, no logo, still a page.
      {{"#12AB34", "image/png", "%%%"}, "#FF6A00;--owner-ink:#0B1D3A", ""},
      {{"red", "", ""}, "#FF6A00;--owner-ink:#0B1D3A", ""},
  };
  // Ends inside an open :root rule, as pageStyle requires; the accent is appended directly to it.
  const std::string base = "p{x:y}:root{--owner-accent:";
  for (const Case& c : cases) {
    const PageStyle style = pageStyle(base, c.in);
    EXPECT_EQ(style.CSS.text(), base + c.accent_and_ink + "}" + std::string(darkSchemeCSS))
        << c.in.leading_color;
    EXPECT_EQ(style.HasOwnerLogo, !c.logo.empty());
    EXPECT_EQ(style.OwnerLogo.text(), c.logo);
    // The hash must cover the finished sheet, with the colours and dark rules, not just the base.
    EXPECT_EQ(StyleHashOfPolicy(pagePolicy(style.CSS.text())), OpenSSLHash(style.CSS.text()));
  }
}

TEST(PasswordCheckSlotTest, FourPlacesTakenWithoutWaiting) {
  // The limit of 10 ends the loop even if the semaphore had more places than expected.
  int taken = 0;
  while (taken < 10 && passwordCheckSlot.try_acquire()) ++taken;
  EXPECT_EQ(taken, kPasswordChecks);
  // The semaphore is shared by the whole process, so places kept here would be missing for any
  // later test.
  passwordCheckSlot.release(taken);
}

}  // namespace
}  // namespace torvex::publicshares::web
