/*
 * Checks label and icon together for a table of names.
 */
#include "public-shares/listing/file_type.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::listing {
namespace {

TEST(ListingFileType, Table) {
  struct Case {
    const char* name;
    FileType want;
  };
  // The rows cover mixed case, double extensions, a dot in a directory, a leading dot, and
  // extensions found in one table or in neither. The non-ASCII rows check that letters beyond
  // ASCII are upper-cased again for the generated label.
  const Case cases[] = {
      {"report.PDF", {"Dokument PDF", "pdf"}},
      {"archive.tar.gz", {"Archiwum GZip", "archive"}},
      {"model.step", {"Plik STEP", "cad"}},
      {"plan.IFC", {"Model BIM", "cad"}},
      {"script.py", {"Plik PY", "code"}},
      {"README", {"Plik", "document"}},
      {"name.", {"Plik", "document"}},
      {".bashrc", {"Plik BASHRC", "document"}},
      {"sheet.ods", {"Arkusz kalkulacyjny", "table"}},
      {"song.M4A", {"Dźwięk", "audio"}},
      {"photo.WebP", {"Obraz WebP", "image"}},
      {"a.7z", {"Archiwum 7-Zip", "archive"}},
      {"dir.v2/notes", {"Plik", "document"}},
      {"letter.ŻÓŁW", {"Plik ŻÓŁW", "document"}},
      {"x.Ω", {"Plik Ω", "document"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listingFileType(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvex::publicshares::listing
