/*
 * Renders the password, code and listing pages into a Recorder and checks the HTML, the headers
 * and the stylesheets behind them. Small helpers build the input: Row and Page make a listing with
 * one folder and two top-level files, and LogoPng makes an owner logo. Positive checks mostly
 * search the whole body, while checks for absence go through Shown, since a class name may stand
 * in the stylesheet without being used on the page. The rendered pages are also passed to
 * ExpectPolicyCoversStyle, which ties the policy header to the style text actually sent, apart
 * from a few extra renders made for a single detail.
 */
#include <gtest/gtest.h>
#include <png.h>

#include "base/encoding.hpp"
#include "pkg/realmbranding/testing.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/web/access_pages.hpp"
#include "public-shares/web/assets.hpp"
#include "public-shares/web/listing_page.hpp"
#include "public-shares/web/page_style.hpp"
#include "public-shares/web/page_testing.hpp"
#include "public-shares/web/recorder_testing.hpp"
#include "public-shares/web/share_stylesheets.hpp"
#include "public-shares/web/stylesheets.hpp"

namespace torvex::publicshares::web {
namespace {

// The document after its head, so that class names in the stylesheet do
// not count as shown.
std::string Shown(const std::string& body) {
  // The result still starts with the closing head tag itself. A body without that tag is returned
  // whole, so a page that lost its head is searched in full rather than passing as empty.
  const auto head = body.find("</head>");
  return head == std::string::npos ? body : body.substr(head);
}

bool Has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

bool Shows(const std::string& body, std::string_view text) {
  return Shown(body).find(text) != std::string::npos;
}

// The policy names the digest of exactly the text between the style tags.
void ExpectPolicyCoversStyle(const Recorder& w) {
  // The digest is computed again from the served text. A browser drops an inline style whose hash
  // differs from the policy by even one byte, so text added after hashing would leave the page
  // unstyled.
  const std::string css = Between(w.body, "<style>", "</style>");
  EXPECT_EQ(w.sent.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'sha256-" + OpenSSLHash(css) +
                "'; img-src data:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
}

// A 4 by 4 opaque image in a single colour, already in base64, because the tests put the same text
// in the branding and look for it in the data address of the image.
std::string LogoPng() {
  return base::Base64Encode(realmbranding::testing::MakePng(4, 4, PNG_FORMAT_RGBA, [](int, int) {
    return std::array<std::uint8_t, 4>{1, 2, 3, 255};
  }));
}

// Each base stops in the middle of a declaration, and the page style completes it with the owner's
// colours. Any rule added after that last fragment in a base would break the joined stylesheet.
TEST(ShareStylesheetsTest, BasesEndOpenForTheOwnerColours) {
  for (std::string_view css : {listingPageCSS, passwordPageCSS, codePageCSS, uploadPageCSS}) {
    EXPECT_TRUE(css.ends_with(":root{--owner-accent:"));
    EXPECT_EQ(css.find('\n'), std::string_view::npos);
    // The text is placed raw inside a style element, where a closing tag would end the element
    // early and spill the remaining rules into the page.
    EXPECT_EQ(css.find("</"), std::string_view::npos);
    for (std::string_view property :
         {"--paper:", "--soft:", "--line:", "--ink:", "--muted:", "--focus:", "--mono:",
          "var(--owner-accent)", "var(--owner-ink)"}) {
      EXPECT_NE(css.find(property), std::string_view::npos) << property;
    }
  }
  for (std::string_view css : {passwordPageCSS, codePageCSS, uploadPageCSS}) {
    EXPECT_NE(css.find("@media (max-width:700px)"), std::string_view::npos);
    EXPECT_NE(css.find("@media (max-width:460px)"), std::string_view::npos);
  }
  // The listing has breakpoints of its own because its table sheds columns as the screen narrows,
  // which the card pages do not need.
  for (std::string_view query : {"720px", "640px", "450px", "430px"}) {
    EXPECT_NE(listingPageCSS.find("@media (max-width:" + std::string(query) + ")"),
              std::string_view::npos);
  }
  EXPECT_NE(listingPageCSS.find("--accent:"), std::string_view::npos);
  EXPECT_NE(listingPageCSS.find("--accent-strong:"), std::string_view::npos);
}

TEST(AccessPagesTest, PasswordPage) {
  Recorder w;
  renderPassword(w, channel::testShare());
  EXPECT_EQ(w.status, 200);
  ExpectPolicyCoversStyle(w);
  const std::string css = Between(w.body, "<style>", "</style>");
  // Checks the whole join, not just its parts: the open base, then the default accent and ink with
  // the closing brace, then the dark scheme. A rule slipped in between would fail here.
  EXPECT_EQ(css, std::string(passwordPageCSS) + "#FF6A00;--owner-ink:#0B1D3A}" +
                     std::string(darkSchemeCSS));
  for (std::string_view text :
       {"<html lang=\"pl\">", "<title>Dostęp — torvex</title>",
        "<form class=\"access-form\" "
        "method=\"post\">",
        ">Hasło</label>", "type=\"password\" name=\"password\"", "required autofocus>",
        ">Otwórz</button>", ">Bezpieczne udostępnienie Torvex<"}) {
    EXPECT_TRUE(Has(w.body, text)) << text;
  }
  // The form posts back to the address it came from, query included.
  EXPECT_FALSE(Shows(w.body, " action="));
  EXPECT_TRUE(Has(w.body, brandSymbol().text()));
  // The test share brings no logo, so the page must carry the brand symbol alone and no image tag.
  EXPECT_FALSE(Shows(w.body, "<img"));
}

// A logo that is not valid base64 costs the owner the colour too. Both cases ask for #12ab34, yet
// the one with "%%%" must come out with the default #FF6A00 and #0B1D3A. With a good logo the
// colour is written in upper case and used for accent and ink alike.
TEST(AccessPagesTest, OwnerLogoAndColourAndABrokenLogo) {
  const std::string png = LogoPng();
  struct Case {
    realmbranding::Branding branding;
    std::string colours;
    bool logo;
  } cases[] = {
      {{"#12ab34", "image/png", png}, "#12AB34;--owner-ink:#12AB34}", true},
      {{"#12ab34", "image/png", "%%%"}, "#FF6A00;--owner-ink:#0B1D3A}", false},
  };
  for (const Case& c : cases) {
    channel::Projection share = channel::testShare();
    share.Branding = c.branding;
    Recorder pw, code;
    renderPassword(pw, share);
    renderRecipient(code, false, false, share);
    for (const Recorder* w : {&pw, &code}) {
      ExpectPolicyCoversStyle(*w);
      EXPECT_TRUE(Has(Between(w->body, "<style>", "</style>"), c.colours)) << c.colours;
      // Comparing with the flag checks both directions: the exact tag must be there in the first
      // case and missing in the second.
      EXPECT_EQ(Has(w->body, "<img class=\"owner-logo\" src=\"data:image/png;base64," + png +
                                 "\" alt=\"Logo udostępniającego\">"),
                c.logo);
      // Catches an image tag in some other form, which the exact match above would miss when no
      // logo is expected.
      EXPECT_EQ(Has(w->body, "<img"), c.logo);
    }
  }
}

// Walks the code page through three states: nothing sent, code sent, and code sent but rejected.
// In the last one the error takes the place of the "sent" message, while the code field and the
// resend button stay, so the recipient can try again at once.
TEST(AccessPagesTest, RecipientPageStates) {
  constexpr std::string_view kHint =
      "Dostęp wymaga jednorazowego kodu wysłanego na przypisaną skrzynkę.";
  constexpr std::string_view kSent = "Jeżeli zaproszenie jest aktywne, kod został wysłany.";
  constexpr std::string_view kInvalid = "role=\"alert\">Kod jest nieprawidłowy lub wygasł.<";
  // The field accepts exactly eight digits: pattern and both length limits have to agree, or the
  // browser would block a valid code or let a short one through.
  constexpr std::string_view kCodeField =
      "name=\"code\" inputmode=\"numeric\" autocomplete=\"one-time-code\" pattern=\"[0-9]{8}\" "
      "minlength=\"8\" maxlength=\"8\" required";
  struct Case {
    bool sent, invalid;
    std::vector<std::string_view> shown, hidden;
  } cases[] = {
      {false,
       false,
       {kHint, "name=\"action\" value=\"send\">Wyślij kod<"},
       {kSent, kInvalid, kCodeField, "Wyślij kod ponownie", "verify"}},
      {true,
       false,
       {kSent, kCodeField, "type=\"hidden\" name=\"action\" value=\"verify\"", ">Kod dostępu<",
        ">Otwórz<", "name=\"action\" value=\"send\">Wyślij kod ponownie<"},
       {kHint, kInvalid}},
      {true,
       true,
       {kInvalid, kCodeField, "value=\"verify\"", "value=\"send\">Wyślij kod ponownie<"},
       {kHint, kSent}},
  };
  for (const Case& c : cases) {
    Recorder w;
    renderRecipient(w, c.sent, c.invalid, channel::testShare());
    EXPECT_EQ(w.status, 200);
    ExpectPolicyCoversStyle(w);
    EXPECT_TRUE(Between(w.body, "<style>", "</style>").starts_with(codePageCSS));
    EXPECT_TRUE(Has(w.body, "<title>Dostęp — torvex</title>"));
    EXPECT_TRUE(Has(w.body, ">Bezpieczne udostępnienie Torvex<"));
    EXPECT_FALSE(Shows(w.body, " action="));
    for (std::string_view text : c.shown)
      EXPECT_TRUE(Has(w.body, text)) << c.sent << c.invalid << text;
    for (std::string_view text : c.hidden)
      EXPECT_FALSE(Shows(w.body, text)) << c.sent << c.invalid << text;
  }
}

// An empty size stands for an unknown one and clears SizeKnown, which the listing shows as a dash.
// The address is built from the id before the id is moved into PublicID; the other way round it
// would be built from a moved-from string.
listing::listingFile Row(std::string name, std::string id, std::string size, bool bundle) {
  listing::listingFile f;
  f.Name = std::move(name);
  f.Type = "Plik tekstowy";
  f.URL = "/acme/photos/get/" + id + "?v=tok";
  f.Size = size;
  f.SizeKnown = !size.empty();
  f.PublicID = std::move(id);
  f.IconClass = "document";
  f.BundleEnabled = bundle;
  return f;
}

// The count of 3 is the one file inside the folder plus the two beside it. The names "docs <1>"
// and "a&b.txt" are there to prove escaping, and c.txt has no size. The bundles flag is copied to
// the page, the tree, the folder and the rows, so one argument switches the whole listing.
listingPage Page(bool bundles) {
  listingPage p;
  p.Alias = "acme";
  p.Slug = "photos";
  p.Count = 3;
  p.PublishedDate = "01.05.2024";
  p.DateLabel = "ostatnia wersja:";
  p.TotalSize = "co najmniej 2.0 KB";
  p.BundleURL = "/acme/photos/bundle?v=tok";
  p.LatestURL = "/acme/photos";
  p.Bundles = bundles;
  listing::listingDirectory sub;
  sub.Name = "docs <1>";
  sub.Path = "docs <1>";
  sub.BundleEnabled = bundles;
  sub.Files = {Row("inner.txt", "id-inner", "1.0 KB", bundles)};
  p.Tree.BundleEnabled = bundles;
  p.Tree.Directories = {sub};
  p.Tree.Files = {Row("a&b.txt", "id-a", "1.0 KB", bundles), Row("c.txt", "id-c", "", bundles)};
  p.BrandSymbol = brandSymbol();
  p.BrandWordmark = brandWordmark();
  p.DownloadIcon = listingIcon("download");
  p.ArchiveIcon = listingIcon("archive");
  const PageStyle style = pageStyle(listingPageCSS, channel::testShare().Branding);
  p.CSS = style.CSS;
  return p;
}

TEST(ListingPageTest, TextsTreeAndRows) {
  Recorder r;
  renderListing(r, Page(false));
  EXPECT_EQ(r.status, 200);
  ExpectPolicyCoversStyle(r);
  EXPECT_TRUE(Has(r.body, "<title>photos — pliki do pobrania</title>"));
  Recorder w;
  // From here on searches see only what follows the head, so a class name in the styles cannot
  // satisfy a check by itself.
  w.body = Shown(r.body);
  for (std::string_view text :
       {"aria-label=\"torvex\"", "udostępnione przez <strong>acme</strong>", "<h1>photos</h1>",
        ">co najmniej 2.0 KB<",
        ">ostatnia wersja:</span> <span class=\"published-date\">"
        "01.05.2024<",
        "href=\"/acme/photos\">Sprawdź najnowsze wydanie</a>", ">Nazwa<", ">Typ<", ">Rozmiar<",
        ">Pobierz<", ">docs &lt;1&gt;<",
        "href=\"/acme/photos/get/id-a?v=tok\" rel=\"nofollow\">a&amp;b.txt</a>",
        "class=\"file-icon file-icon-document\"", ">Plik tekstowy<",
        "<span class=\"file-size\" role=\"cell\">—</span>",
        "rel=\"nofollow\"><span aria-hidden=\"true\">", ">Bezpieczne udostępnienie Torvex<"}) {
    EXPECT_TRUE(Has(w.body, text)) << text;
  }
  EXPECT_TRUE(Has(w.body, brandWordmark().text()));
  EXPECT_TRUE(Has(w.body, "aria-hidden=\"true\">" + listingIcon("document").text()));
  EXPECT_TRUE(Has(w.body, "aria-hidden=\"true\">" + listingIcon("folder").text()));
  // Folders before files; the folder's own rows inside it.
  const auto folder = w.body.find("docs &lt;1&gt;");
  const auto inner = w.body.find("inner.txt");
  const auto end_folder = w.body.find("</details>");
  const auto a = w.body.find("a&amp;b.txt");
  const auto c = w.body.find(">c.txt<");
  // Positions in the text stand for the nesting: the folder name, its inner file, the end of the
  // folder, then a&b.txt and c.txt. If the inner row were written after the folder closed, the
  // second comparison would fail.
  EXPECT_LT(folder, inner);
  EXPECT_LT(inner, end_folder);
  EXPECT_LT(end_folder, a);
  EXPECT_LT(a, c);
  // Without bundles: no form, no check boxes, no folder buttons.
  for (std::string_view text :
       {"<form", "checkbox", "Pobierz folder", "Pobierz całość", "Pobierz zaznaczone",
        "session-notice", "change-notice", "empty-state"}) {
    EXPECT_FALSE(Shows(w.body, text)) << text;
  }
}

// The check boxes sit in the table rows, so the rows must lie inside the form or their values
// would not be posted with it.
TEST(ListingPageTest, BundleFormWrapsTheTable) {
  listingPage p = Page(true);
  p.SelectionNotice = true;
  Recorder r;
  renderListing(r, p);
  Recorder w;
  w.body = Shown(r.body);
  for (std::string_view text :
       {"<form class=\"bundle-form\" method=\"post\" action=\"/acme/photos/bundle?v=tok\">",
        "</span>Pobierz zaznaczone</button>", "name=\"all\" value=\"1\">Pobierz całość<",
        "role=\"alert\">Najpierw zaznacz przynajmniej jeden plik.<",
        "<input type=\"checkbox\" name=\"object\" value=\"id-a\" aria-label=\"Zaznacz "
        "a&amp;b.txt\">"}) {
    EXPECT_TRUE(Has(w.body, text)) << text;
  }
  // The button posts the folder's path, escaped in the attribute; the browser turns it back into
  // "docs <1>" when it submits.
  EXPECT_TRUE(Has(w.body, "name=\"folder\" value=\"docs &lt;1&gt;\"><span aria-hidden=\"true\">" +
                              listingIcon("download").text() + "</span>Pobierz folder</button>"));
  EXPECT_TRUE(Has(w.body, listingIcon("archive").text()));
  EXPECT_LT(w.body.find("<form"), w.body.find("file-table"));
  // Looks for the last row, not the first, so a form closed halfway through the table would be
  // noticed.
  EXPECT_LT(w.body.rfind("file-row"), w.body.find("</form>"));
}

TEST(ListingPageTest, NoticesAndCountdownUnderThePolicy) {
  listingPage p = Page(false);
  p.SessionDeadline =
      "Dostęp wygasa za 4 min. Potem trzeba będzie potwierdzić uprawnienie "
      "ponownie.";
  p.SessionBar = true;
  p.ChangeNotice = "Ten plik nie jest już częścią tego udostępnienia.";
  // The 240 seconds match the 4 minutes in the notice text, so the bar runs out together with the
  // access it describes.
  const std::string countdown = ".session-fill{animation:torvex-session 240s linear forwards}";
  // The countdown must join the page's own stylesheet before rendering. The policy allows only the
  // one hashed style text, so a separate style or a style attribute would be blocked.
  p.CSS = html::TrustedStylesheet(p.CSS.text() + countdown);
  Recorder w;
  renderListing(w, p);
  ExpectPolicyCoversStyle(w);
  EXPECT_TRUE(Between(w.body, "<style>", "</style>").ends_with(countdown));
  EXPECT_TRUE(Has(w.body,
                  "<div class=\"session-notice\" role=\"status\"><span>Dostęp wygasa "
                  "za 4 min."));
  EXPECT_TRUE(Has(w.body,
                  "<span class=\"session-track\"><span class=\"session-fill\">"
                  "</span></span>"));
  EXPECT_TRUE(Has(w.body, ">Ten plik nie jest już częścią tego udostępnienia.<"));
  const std::string shown = Shown(w.body);
  EXPECT_LT(shown.find("session-notice"), shown.find("change-notice"));
  EXPECT_LT(shown.find("change-notice"), shown.find("file-table"));

  // Only the bar is switched off and the deadline text stays set, which shows that the track
  // depends on its own flag.
  p.SessionBar = false;
  Recorder plain;
  renderListing(plain, p);
  EXPECT_FALSE(Shows(plain.body, "session-track"));
}

// Bundles, the deadline, the bar and both notices are all switched on here on purpose: with no
// files, the empty state has to win over each of them. Only the heading of the share remains
// beside it.
TEST(ListingPageTest, EmptyShareShowsOnlyTheEmptyState) {
  listingPage p = Page(true);
  p.Count = 0;
  p.Tree = {};
  p.SessionDeadline = "Dostęp wygasa lada chwila.";
  p.SessionBar = true;
  p.ChangeNotice = "zmiana";
  p.SelectionNotice = true;
  Recorder w;
  renderListing(w, p);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body,
                  "<p class=\"empty-title\">Ten folder jest jeszcze pusty</p>"
                  "<p class=\"empty-hint\">Właściciel może dodać tu pliki później.</p>"));
  for (std::string_view text : {"<form", "file-table", "Nazwa", "session-notice", "session-track",
                                "zmiana", "Najpierw zaznacz"}) {
    EXPECT_FALSE(Shows(w.body, text)) << text;
  }
  EXPECT_TRUE(Has(w.body, "<h1>photos</h1>"));
}

TEST(ListingPageTest, OwnerLogoAndDarkScheme) {
  channel::Projection share = channel::testShare();
  share.Branding = {"#12ab34", "image/png", LogoPng()};
  const PageStyle style = pageStyle(listingPageCSS, share.Branding);
  listingPage p = Page(false);
  p.CSS = style.CSS;
  // The logo travels beside the stylesheet, in two fields of its own. Copying just the CSS would
  // give the page the owner's colours but no image.
  p.OwnerLogo = style.OwnerLogo;
  p.HasOwnerLogo = style.HasOwnerLogo;
  Recorder w;
  renderListing(w, p);
  ExpectPolicyCoversStyle(w);
  EXPECT_TRUE(Has(w.body, "<img class=\"owner-logo\" src=\"data:image/png;base64,"));
  EXPECT_TRUE(Has(w.body, "alt=\"Logo udostępniającego\">"));
  const std::string css = Between(w.body, "<style>", "</style>");
  // The dark scheme has to follow the closed colour rule, so that its declarations come later in
  // the cascade than the ones they may override.
  EXPECT_TRUE(css.ends_with("#12AB34;--owner-ink:#12AB34}" + std::string(darkSchemeCSS)));
}

}  // namespace
}  // namespace torvex::publicshares::web
