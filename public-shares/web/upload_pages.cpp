/*
 * Renders the upload channel's pages: the form, the receipt that replaces it after a post, and the
 * mailed-code step. Both render functions fill a page struct from the channel's branding, send the
 * status and headers through startPage, and only then write the body between openCardPage and
 * closeCard. The policy header is computed from the stylesheet, and for the form from the script's
 * hash as well, so neither may change once startPage has run.
 */
#include "public-shares/web/upload_pages.hpp"

#include "public-shares/web/access_pages.hpp"
#include "public-shares/web/card_page.hpp"
#include "public-shares/web/page_frame.hpp"
#include "public-shares/web/page_policy.hpp"
#include "public-shares/web/share_stylesheets.hpp"
#include "public-shares/web/upload_form_ids.hpp"
#include "public-shares/web/upload_form_script.hpp"
#include "public-shares/web/upload_file_post.hpp"

namespace torvex::publicshares::web {
namespace {

// One look for all the pages here; the same value has to go to openCardPage and closeCard.
constexpr cardLook kUploadLook{"Przesyłka — torvex", "Logo przyjmującego",
                               "Bezpieczne przyjęcie Torvex"};

// The file name is data from the intake record, so it goes out through text() and not markup().
// Without a name the list is left out and the notice stands alone.
void writeReceipt(html::Writer& out, const uploadPage& page) {
  out.markup(
      "<p class=\"notice\" role=\"status\">Plik został przyjęty do sprawdzenia. Oczekuje na "
      "zapis na półce.</p>");
  if (!page.AcceptedName.empty()) {
    out.markup("<ul class=\"upload-accepted\"><li>")
        .text(page.AcceptedName)
        .markup(" — oczekuje na przyjęcie</li></ul>");
  }
}

// The form has no action attribute, so the browser posts back to the address the page was opened
// at, query included. The size limit travels in data-max-bytes for use in the page. Element ids
// come from upload_form_ids rather than being spelled out, which keeps each label's `for` equal to
// the id of its input.
void writeForm(html::Writer& out, const uploadPage& page) {
  namespace id = upload_form_ids;
  out.markup(
         "<h1 class=\"upload-title\">Przygotuj przesyłkę</h1>"
         "<p class=\"hint\">Sprawdź listę i wycofaj omyłkowo wybrane pliki. Wysyłka rozpocznie "
         "się dopiero po potwierdzeniu.</p><form")
      .attr("id", id::kForm)
      .markup(" class=\"upload-form\" method=\"post\" enctype=\"multipart/form-data\"")
      .attr("data-max-bytes", page.MaxUploadBytes)
      .markup(">");
  // With an empty grant the field is omitted altogether, so the post carries no `g` at all instead
  // of an empty one.
  if (!page.Grant.empty()) {
    out.markup("<input type=\"hidden\" name=\"g\"").attr("value", page.Grant).markup(">");
  }
  // The file input sits inside the drop label, so a click anywhere on that area opens the picker.
  // The folder input has no name, and browsers leave unnamed inputs out of the submission; only
  // the field `file` carries content. The folder label, the file list section and the pending
  // notice start hidden. The dialog stands outside the form, and its button is of type button. The
  // script is written last, when the elements before it are already in the document.
  out.markup("<label").attr("id", id::kDrop).markup(" class=\"upload-drop\"").attr("for", id::kFile)
      .markup("><span").attr("id", id::kLabel)
      .markup(" class=\"upload-label\">Upuść pliki lub folder albo kliknij, żeby wybrać pliki"
              "</span><input").attr("id", id::kFile)
      .markup(" class=\"upload-input\" type=\"file\" name=\"file\" required><span")
      .attr("id", id::kName).markup(" class=\"upload-name\"></span></label><label")
      .attr("id", id::kFolderLabel).markup(" class=\"upload-folder-label\"")
      .attr("for", id::kFolder).markup(" hidden>Wybierz folder<input").attr("id", id::kFolder)
      .markup(" type=\"file\" webkitdirectory multiple hidden></label><section")
      .attr("id", id::kReview).markup(" class=\"upload-review\" hidden><p")
      .attr("id", id::kSummary).markup(" class=\"upload-summary\"></p><ul")
      .attr("id", id::kList).markup(" class=\"upload-list\"></ul></section><button")
      .attr("id", id::kConfirm)
      .markup(" class=\"upload-confirm\" type=\"submit\">Potwierdź i wyślij</button>"
              "<p class=\"hint\">Przy większym pliku wysyłka może potrwać. Nie zamykaj karty. Po "
              "rozpoczęciu wysyłki wycofanie nie będzie dostępne.</p>"
              "<p class=\"upload-pending\" hidden><span class=\"spinner\" aria-hidden=\"true\">"
              "</span>Wysyłanie plików… Czekaj na potwierdzenie przyjęcia.</p><p")
      .attr("id", id::kNotice)
      .markup(" class=\"upload-notice\" role=\"status\" aria-live=\"polite\"></p></form><dialog")
      .attr("id", id::kPreview).markup(" class=\"upload-preview\"><div class=\"preview-head\">"
                                       "<strong").attr("id", id::kPreviewName)
      .markup("></strong><button").attr("id", id::kPreviewClose)
      .markup(" class=\"secondary\" type=\"button\">Zamknij podgląd</button></div><div")
      .attr("id", id::kPreviewBody).markup(" class=\"preview-body\"></div></dialog>")
      .script(page.FormScript);
}

}  // namespace

void renderUploadReceipt(const Handler& h, base::HTTPResponse& w, bool accepted,
                         const std::string& grant, const channel::UploadProjection& projection,
                         const intake::Record* record) {
  auto page = styledCard<uploadPage>(uploadPageCSS, projection.Branding);
  page.Accepted = accepted;
  page.Grant = grant;
  // A handler without a limit of its own yields the default one.
  page.MaxUploadBytes = effectiveUploadLimit(h);
  if (accepted && record != nullptr) page.AcceptedName = record->OriginalName;
  // The text inlined here and the hash put into the policy below must belong to the same script,
  // or the browser refuses to run it. The receipt gets neither.
  if (!accepted) page.FormScript = html::TrustedScript(std::string(uploadFormScript()));
  startPage(w, uploadPagePolicy(page.CSS.text(), accepted ? "" : uploadFormScriptHash()),
            accepted ? 202 : 200);
  html::Writer out(w);
  openCardPage(out, kUploadLook, page);
  if (page.Accepted) {
    writeReceipt(out, page);
  } else {
    writeForm(out, page);
  }
  closeCard(out, kUploadLook);
}

// Before a code is sent, `invalid` and `email` have no effect on the page. A wrong code is still
// answered with status 200, and only the notice differs.
void renderUploadOTP(base::HTTPResponse& w, bool code_sent, bool invalid, const std::string& email,
                     const channel::UploadProjection& projection) {
  auto page = styledCard<uploadOTPPage>(codePageCSS, projection.Branding);
  page.CodeSent = code_sent;
  page.Invalid = invalid;
  page.Email = email;
  startPage(w, pagePolicy(page.CSS.text()), 200);
  html::Writer out(w);
  openCardPage(out, kUploadLook, page);
  if (!page.CodeSent) {
    out.markup(
        "<p class=\"hint\">Wniesienie wymaga adresu e-mail z zaproszenia i jednorazowego kodu "
        "wysłanego na tę skrzynkę.</p><form class=\"access-form\" method=\"post\">"
        "<input type=\"hidden\" name=\"action\" value=\"send\">"
        "<label for=\"email\">Adres e-mail</label>"
        "<input id=\"email\" type=\"email\" name=\"email\" maxlength=\"254\" "
        "autocomplete=\"email\" required autofocus>"
        "<button type=\"submit\">Wyślij kod</button></form>");
  } else {
    writeCodeNotice(out, page.Invalid);
    // Two separate forms follow, and a browser submits only the fields of the form in use, so each
    // carries its own hidden e-mail. The first names its action in a hidden field, the second on
    // its button, whose name and value are sent when it is pressed.
    out.markup(
           "<form class=\"access-form\" method=\"post\">"
           "<input type=\"hidden\" name=\"action\" value=\"verify\">"
           "<input type=\"hidden\" name=\"email\"")
        .attr("value", page.Email)
        .markup(">");
    // Must come while the verify form is still open; the next markup closes it.
    writeCodeField(out);
    out.markup(
            "<button type=\"submit\">Dalej</button></form>"
            "<form class=\"resend-form\" method=\"post\">"
            "<input type=\"hidden\" name=\"email\"")
        .attr("value", page.Email)
        .markup(
            "><button type=\"submit\" class=\"secondary\" name=\"action\" value=\"send\">"
            "Wyślij kod ponownie</button></form>");
  }
  closeCard(out, kUploadLook);
}

}  // namespace torvex::publicshares::web
