/*
 * Turns a file name into a type label and an icon class through two constant tables keyed by
 * extension. The name is cut to its last path element and then to what follows the last dot,
 * lower-cased. The tables are searched separately, so an extension can have an icon and no label
 * of its own; each has its own fallback.
 */
#include "public-shares/listing/file_type.hpp"

#include <array>
#include <utility>

#include "base/strings.hpp"

namespace torvex::publicshares::listing {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Keys are lower case and without the dot, as the lookup compares them exactly. The array size has
// to be raised with each added row, or the table does not compile.
constexpr std::array<Entry, 39> kTypeNames = {{
    {"pdf", "Dokument PDF"},
    {"doc", "Dokument Word"},
    {"docx", "Dokument Word"},
    {"odt", "Dokument tekstowy"},
    {"rtf", "Dokument tekstowy"},
    {"txt", "Plik tekstowy"},
    {"xls", "Arkusz kalkulacyjny"},
    {"xlsx", "Arkusz kalkulacyjny"},
    {"ods", "Arkusz kalkulacyjny"},
    {"csv", "Dane tabelaryczne"},
    {"ppt", "Prezentacja"},
    {"pptx", "Prezentacja"},
    {"odp", "Prezentacja"},
    {"dwg", "Rysunek CAD"},
    {"dxf", "Rysunek CAD"},
    {"ifc", "Model BIM"},
    {"jpg", "Obraz JPEG"},
    {"jpeg", "Obraz JPEG"},
    {"png", "Obraz PNG"},
    {"gif", "Obraz GIF"},
    {"webp", "Obraz WebP"},
    {"tif", "Obraz TIFF"},
    {"tiff", "Obraz TIFF"},
    {"svg", "Grafika SVG"},
    {"zip", "Archiwum ZIP"},
    {"7z", "Archiwum 7-Zip"},
    {"rar", "Archiwum RAR"},
    {"tar", "Archiwum TAR"},
    {"gz", "Archiwum GZip"},
    {"mp4", "Wideo"},
    {"mkv", "Wideo"},
    {"mov", "Wideo"},
    {"avi", "Wideo"},
    {"webm", "Wideo"},
    {"mp3", "Dźwięk"},
    {"wav", "Dźwięk"},
    {"flac", "Dźwięk"},
    {"m4a", "Dźwięk"},
    {"ogg", "Dźwięk"},
}};

// Covers every key of the label table plus 13 more, such as "stl" and "json", which get a
// generated label. A new label needs a row here too, or its icon falls back to "document".
constexpr std::array<Entry, 52> kIconClasses = {{
    {"pdf", "pdf"},      {"doc", "document"}, {"docx", "document"}, {"odt", "document"},
    {"rtf", "document"}, {"txt", "document"}, {"xls", "table"},     {"xlsx", "table"},
    {"ods", "table"},    {"csv", "table"},    {"ppt", "slide"},     {"pptx", "slide"},
    {"odp", "slide"},    {"dwg", "cad"},      {"dxf", "cad"},       {"ifc", "cad"},
    {"stl", "cad"},      {"obj", "cad"},      {"step", "cad"},      {"stp", "cad"},
    {"jpg", "image"},    {"jpeg", "image"},   {"png", "image"},     {"gif", "image"},
    {"webp", "image"},   {"tif", "image"},    {"tiff", "image"},    {"svg", "image"},
    {"zip", "archive"},  {"7z", "archive"},   {"rar", "archive"},   {"tar", "archive"},
    {"gz", "archive"},   {"mp4", "video"},    {"mkv", "video"},     {"mov", "video"},
    {"avi", "video"},    {"webm", "video"},   {"mp3", "audio"},     {"wav", "audio"},
    {"flac", "audio"},   {"m4a", "audio"},    {"ogg", "audio"},     {"html", "code"},
    {"htm", "code"},     {"css", "code"},     {"js", "code"},       {"json", "code"},
    {"xml", "code"},     {"go", "code"},      {"py", "code"},       {"sh", "code"},
}};

// Scans from the front, so the first of two equal keys would win. An empty result means not found,
// which works because no row has an empty value.
template <std::size_t N>
std::string_view lookup(const std::array<Entry, N>& table, std::string_view key) {
  for (const Entry& e : table) {
    if (e.first == key) return e.second;
  }
  return {};
}

}  // namespace

FileType listingFileType(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // Without this cut, "dir.v2/notes" would yield the extension "v2/notes".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext =
      dot == std::string_view::npos ? std::string() : base::ToLower(name.substr(dot + 1));
  // Covers a name without a dot and one that ends in a dot, such as "name.".
  if (ext.empty()) return {"Plik", "document"};
  const std::string_view type = lookup(kTypeNames, ext);
  const std::string_view icon = lookup(kIconClasses, ext);
  // "model.step" has an icon row but no label row, so it becomes "Plik STEP" with "cad".
  return {type.empty() ? "Plik " + base::ToUpper(ext) : std::string(type),
          icon.empty() ? "document" : std::string(icon)};
}

}  // namespace torvex::publicshares::listing
