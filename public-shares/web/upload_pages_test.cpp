/*
 * Renders the upload pages into a Recorder and looks for fixed pieces of text in the body, so the
 * tests pin wording, escaping and field names without parsing HTML. They cover the code step in
 * its three states, branding on the form and the code page, and the receipt beside the form. The
 * style hash in the policy is computed again from the body actually sent.
 */
#include "public-shares/web/upload_pages.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>

#include "base/encoding.hpp"
#include "pkg/realmbranding/testing.hpp"
#include "public-shares/web/page_testing.hpp"
#include "public-shares/web/recorder_testing.hpp"
#include "public-shares/web/share_stylesheets.hpp"

namespace torvex::publicshares::web {
namespace {

// The search resumes one character after each hit, so overlapping occurrences count too.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool Has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

// `logo` is the image in base64; the colour and the media type stay valid whatever is passed,
// which leaves the logo as the only thing that can be wrong.
channel::UploadProjection Branded(std::string logo) {
  channel::UploadProjection p;
  p.Branding = {"#12ab34", "image/png", std::move(logo)};
  return p;
}

TEST(UploadPagesTest, CodePageStates) {
  const channel::UploadProjection p;
  Recorder first;
  renderUploadOTP(first, false, false, "", p);
  EXPECT_EQ(first.status, 200);
  // Hashing the style element as it was sent catches any change to the stylesheet made after the
  // policy was built. There is no script-src, so default-src 'none' bars scripts from this page.
  EXPECT_EQ(first.sent.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'sha256-" +
                OpenSSLHash(Between(first.body, "<style>", "</style>")) +
                "'; img-src data:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_TRUE(Between(first.body, "<style>", "</style>").starts_with(codePageCSS));
  EXPECT_TRUE(Has(first.body, "<title>Przesyłka — torvex</title>"));
  EXPECT_TRUE(Has(first.body, "Wniesienie wymaga adresu e-mail z zaproszenia i jednorazowego "
                              "kodu wysłanego na tę skrzynkę."));
  EXPECT_TRUE(Has(first.body, "<input type=\"hidden\" name=\"action\" value=\"send\">"));
  EXPECT_TRUE(Has(first.body, "type=\"email\" name=\"email\" maxlength=\"254\""));
  EXPECT_TRUE(Has(first.body, ">Wyślij kod</button>"));
  EXPECT_FALSE(Has(first.body, "name=\"code\""));
  EXPECT_TRUE(Has(first.body, "<footer class=\"footer\">Bezpieczne przyjęcie Torvex</footer>"));

  Recorder sent;
  renderUploadOTP(sent, true, false, "a\"b@example.org", p);
  EXPECT_TRUE(Has(sent.body, "Jeżeli zaproszenie jest aktywne, kod został wysłany."));
  EXPECT_FALSE(Has(sent.body, "Kod jest nieprawidłowy lub wygasł."));
  // The quote must come out as &#34; or it would end the attribute. Two hits are expected, one in
  // the verify form and one in the resend form.
  EXPECT_EQ(Count(sent.body, "<input type=\"hidden\" name=\"email\" value=\"a&#34;b@example.org\">"),
            2u);
  EXPECT_TRUE(Has(sent.body, "<input type=\"hidden\" name=\"action\" value=\"verify\">"));
  EXPECT_TRUE(Has(sent.body, "name=\"code\" inputmode=\"numeric\""));
  EXPECT_TRUE(Has(sent.body, ">Dalej</button>"));
  EXPECT_TRUE(Has(sent.body, "name=\"action\" value=\"send\">Wyślij kod ponownie</button>"));

  Recorder invalid;
  renderUploadOTP(invalid, true, true, "x@example.org", p);
  EXPECT_TRUE(Has(invalid.body, "role=\"alert\">Kod jest nieprawidłowy lub wygasł."));
}

TEST(UploadPagesTest, BrandingAndLogoOnBothPages) {
  const std::string png = base::Base64Encode(realmbranding::testing::MakePng(
      4, 4, PNG_FORMAT_RGBA, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; }));
  const Handler h;
  // The second logo is not base64. The page then drops the image and the owner's colour with it,
  // although #12ab34 is valid, and falls back to #FF6A00. An accepted colour is written in upper
  // case.
  for (auto [logo, shown] : {std::pair{png, true}, std::pair{std::string("%%%"), false}}) {
    Recorder form, code;
    renderUploadReceipt(h, form, false, "", Branded(logo), nullptr);
    renderUploadOTP(code, false, false, "", Branded(logo));
    for (const Recorder* w : {&form, &code}) {
      EXPECT_EQ(Has(w->body, "<img class=\"owner-logo\" src=\"data:image/png;base64," + png +
                                 "\" alt=\"Logo przyjmującego\">"),
                shown);
      EXPECT_EQ(Has(Between(w->body, "<style>", "</style>"),
                    shown ? "#12AB34;--owner-ink:#12AB34}" : "#FF6A00;--owner-ink:#0B1D3A}"),
                true);
    }
    EXPECT_TRUE(Between(form.body, "<style>", "</style>").starts_with(uploadPageCSS));
  }
}

TEST(UploadPagesTest, ReceiptWithoutARecordName) {
  const Handler h;
  Recorder w;
  // A grant is passed on purpose: the receipt has no form, so the grant must not appear in it, and
  // a null record must leave out the file list.
  renderUploadReceipt(h, w, true, "grant", channel::UploadProjection{}, nullptr);
  EXPECT_EQ(w.status, 202);
  EXPECT_TRUE(Has(w.body, "Plik został przyjęty do sprawdzenia."));
  EXPECT_FALSE(Has(w.body, "<li>"));
  EXPECT_FALSE(Has(w.body, "name=\"g\""));
  EXPECT_FALSE(Has(w.body, "<script"));
  // Without a limit of its own the form offers the default one.
  Recorder form;
  renderUploadReceipt(h, form, false, "grant", channel::UploadProjection{}, nullptr);
  // 67108864 is 64 * 1024 * 1024, or 64 MiB.
  EXPECT_TRUE(Has(form.body, "data-max-bytes=\"67108864\""));
  EXPECT_TRUE(Has(form.body, "<input type=\"hidden\" name=\"g\" value=\"grant\">"));
}

}  // namespace
}  // namespace torvex::publicshares::web
