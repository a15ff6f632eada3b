/*
 * Writes a share's listing as one HTML document, straight into the response. renderListing sends
 * the headers and status, opens the document and then calls head, notices and table in page order;
 * directory and contents call each other to walk the folder tree. The helpers share nothing but
 * the writer, and some leave elements open for a later step to close, so their order matters. Page
 * values go through text, attr or url, while markup is given literals and trusted is given
 * TrustedMarkup.
 */
#include "public-shares/web/listing_page.hpp"

#include <string_view>

#include "public-shares/web/page_frame.hpp"
#include "public-shares/web/page_policy.hpp"

namespace torvex::publicshares::web {
namespace {

// The tree's icons come from the embedded icon set only.
html::TrustedMarkup icon(const std::string& markup) { return html::TrustedMarkup(markup); }

void file(html::Writer& out, const listing::listingFile& f, const html::TrustedMarkup& download) {
  // The flag is read per file, so one table can mix rows with and without a checkbox. A ticked box
  // sends the file's public id as "object" with the form that renderListing puts around the table.
  if (!f.BundleEnabled) {
    out.markup("<div class=\"file-row\" role=\"row\">");
  } else {
    out.markup(
           "<div class=\"file-row selectable\" role=\"row\">"
           "<label class=\"file-check\"><input type=\"checkbox\" name=\"object\"")
        .attr("value", f.PublicID)
        .attr("aria-label", "Zaznacz " + f.Name)
        .markup("></label>");
  }
  out.markup("<span class=\"file-name\" role=\"cell\"><span")
      .attr("class", "file-icon file-icon-" + f.IconClass)
      .markup(" aria-hidden=\"true\">")
      .trusted(icon(f.Icon))
      .markup("</span><a")
      .url("href", f.URL)
      .markup(" rel=\"nofollow\">")
      .text(f.Name)
      .markup("</a></span><span class=\"file-type\" role=\"cell\">")
      .text(f.Type)
      .markup("</span><span class=\"file-size\" role=\"cell\">");
  // A dash keeps the cell in place when the size is not known, so the row has the same columns as
  // the others.
  if (f.SizeKnown) {
    out.text(f.Size);
  } else {
    out.markup("—");
  }
  out.markup("</span><span class=\"file-download\" role=\"cell\"><a class=\"download-link\"")
      .url("href", f.URL)
      .markup(" rel=\"nofollow\"><span aria-hidden=\"true\">")
      .trusted(download)
      .markup("</span>Pobierz</a></span></div>");
}

// Declared ahead because directory and contents call each other.
void contents(html::Writer& out, const listing::listingDirectory& dir,
              const html::TrustedMarkup& download);

// Draws one folder as a details element that starts open, with its content nested inside, so the
// recursion goes as deep as the folders do.
void directory(html::Writer& out, const listing::listingDirectory& dir,
               const html::TrustedMarkup& download) {
  out.markup(
         "<details class=\"folder\" open><summary class=\"folder-summary\">"
         "<span class=\"folder-icon\" aria-hidden=\"true\">")
      .trusted(icon(dir.FolderIcon))
      .markup("</span><span class=\"folder-name\">")
      .text(dir.Name)
      .markup("</span></summary><div class=\"folder-body\">");
  // This button submits the same form as the checkboxes, so a request carrying "folder" can also
  // carry "object" values for files ticked elsewhere.
  if (dir.BundleEnabled) {
    out.markup("<button type=\"submit\" class=\"folder-download\" name=\"folder\"")
        .attr("value", dir.Path)
        .markup("><span aria-hidden=\"true\">")
        .trusted(icon(dir.DownloadIcon))
        .markup("</span>Pobierz folder</button>");
  }
  contents(out, dir, download);
  out.markup("</div></details>");
}

void contents(html::Writer& out, const listing::listingDirectory& dir,
              const html::TrustedMarkup& download) {
  // Subfolders come before files, each group in the order the tree holds it; nothing is sorted
  // here.
  for (const auto& sub : dir.Directories) directory(out, sub, download);
  for (const auto& f : dir.Files) file(out, f, download);
}

// Leaves the main element open: the notices and the table go inside it, and renderListing closes
// it before the footer.
void head(html::Writer& out, const listingPage& page) {
  out.markup(
         "<header class=\"topbar\"><span class=\"brand\" role=\"img\" aria-label=\"torvex\">"
         "<span class=\"brand-symbol\">")
      .trusted(page.BrandSymbol)
      .markup("</span><span class=\"brand-wordmark\">")
      .trusted(page.BrandWordmark)
      .markup("</span></span><span class=\"shared-by\">udostępnione przez <strong>")
      .text(page.Alias)
      .markup(
          "</strong></span></header><main class=\"listing\"><section class=\"share-head\">"
          "<div><h1>")
      .text(page.Slug)
      .markup("</h1><p class=\"share-meta\"><span class=\"total-size\">")
      .text(page.TotalSize)
      .markup("</span> · <span class=\"date-label\">")
      .text(page.DateLabel)
      .markup("</span> <span class=\"published-date\">")
      .text(page.PublishedDate)
      .markup("</span> · <a class=\"latest\"")
      .url("href", page.LatestURL)
      .markup(">Sprawdź najnowsze wydanie</a></p></div>");
  if (page.HasOwnerLogo) {
    out.markup("<img class=\"owner-logo\"")
        .url("src", page.OwnerLogo)
        .markup(" alt=\"Logo udostępniającego\">");
  }
  out.markup("</section>");
}

// Each notice appears only when its text is set. SessionBar has no effect without SessionDeadline,
// since the bar is drawn inside that notice.
void notices(html::Writer& out, const listingPage& page) {
  if (!page.SessionDeadline.empty()) {
    out.markup("<div class=\"session-notice\" role=\"status\"><span>")
        .text(page.SessionDeadline)
        .markup("</span>");
    if (page.SessionBar) {
      out.markup("<span class=\"session-track\"><span class=\"session-fill\"></span></span>");
    }
    out.markup("</div>");
  }
  if (!page.ChangeNotice.empty()) {
    out.markup("<p class=\"change-notice\" role=\"status\">")
        .text(page.ChangeNotice)
        .markup("</p>");
  }
}

void table(html::Writer& out, const listingPage& page) {
  out.markup("<div class=\"file-table\" role=\"table\">");
  if (page.Bundles) {
    out.markup("<div class=\"file-head selectable\" role=\"row\">");
  } else {
    out.markup("<div class=\"file-head\" role=\"row\">");
  }
  out.markup(
      "<span role=\"columnheader\">Nazwa</span><span role=\"columnheader\">Typ</span>"
      "<span role=\"columnheader\">Rozmiar</span>"
      "<span role=\"columnheader\">Pobierz</span></div>");
  // Starts with contents, not directory, so the root folder gets no heading and no folder button;
  // its entries stand directly in the table.
  contents(out, page.Tree, page.DownloadIcon);
  out.markup("</div>");
}

}  // namespace

void renderListing(base::HTTPResponse& w, const listingPage& page) {
  // The policy hashes the same CSS text that openDocument puts inline below. If the two differed
  // by one byte, the browser would drop the stylesheet. The headers and status must also go out
  // before any markup.
  startPage(w, pagePolicy(page.CSS.text()), 200);
  html::Writer out(w);
  openDocument(out, page.Slug + " — pliki do pobrania", page.CSS, Robots::Index);
  head(out, page);
  // Count alone decides this: at 0 the notices, form and table are all left out, whatever Tree and
  // Bundles hold.
  if (page.Count == 0) {
    out.markup(
        "<section class=\"empty-state\"><p class=\"empty-title\">"
        "Ten folder jest jeszcze pusty</p><p class=\"empty-hint\">"
        "Właściciel może dodać tu pliki później.</p></section>");
  } else {
    notices(out, page);
    // The form opens before the table so that the row checkboxes and folder buttons belong to it,
    // and closes after it under the same condition. The buttons are told apart by what they send:
    // "all" with value 1, "folder" with a path, or just the ticked objects.
    if (page.Bundles) {
      out.markup("<form class=\"bundle-form\" method=\"post\"")
          .url("action", page.BundleURL)
          .markup(
              "><div class=\"bundle-actions\"><button type=\"submit\" "
              "class=\"bundle-selected\"><span aria-hidden=\"true\">")
          .trusted(page.ArchiveIcon)
          .markup(
              "</span>Pobierz zaznaczone</button>"
              "<button type=\"submit\" class=\"bundle-all\" name=\"all\" value=\"1\">"
              "Pobierz całość</button></div>");
      if (page.SelectionNotice) {
        out.markup(
            "<p class=\"selection-notice\" role=\"alert\">"
            "Najpierw zaznacz przynajmniej jeden plik.</p>");
      }
    }
    table(out, page);
    if (page.Bundles) out.markup("</form>");
  }
  out.markup(
      "</main><footer class=\"footer\">Bezpieczne udostępnienie Torvex</footer>"
      "</body></html>");
  // The status is already sent: a failed write has no one to tell.
  (void)out.flush();
}

}  // namespace torvex::publicshares::web
