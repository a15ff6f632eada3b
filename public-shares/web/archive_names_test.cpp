#include "public-shares/web/archive_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::publicshares::web {
namespace {

struct Case {
  std::string in, want;
};

TEST(SafeArchivePart, Table) {
  const std::vector<Case> cases = {
      {"Raport.pdf", "Raport.pdf"},
      {"...", "plik"},
      {". .", " "},
      {"", "plik"},
      {"   ", "plik"},
      {"a:b?c.txt", "a_b_c.txt"},
      {"\\/:*?\"<>|", "_________"},
      {std::string("a\x01" "b\x1f" "c\x7f" "d", 7), "a_b_c_d"},
      {"tab\there", "tab_here"},
      {".ukryty", "ukryty"},
      {"..koniec..", "koniec"},
      {"  .nazwa. ", "nazwa"},
      // Unicode white space at the ends (NBSP, ideographic space, U+2028).
      {"\u00a0Zażółć\u3000", "Zażółć"},
      {"\u2028a b\u2029", "a b"},
      // A dot inside blanks keeps the blanks that were inside the dots.
      {" . x . ", " x "},
      // Invalid bytes become U+FFFD; non-ASCII letters stay.
      {"a\xff" "b", "a\uFFFD" "b"},
      {"Łódź\u0085", "Łódź"},
      // U+0080..U+009F other than the blank U+0085 are not replaced.
      {"a\u0080b", "a\u0080b"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeArchivePart(c.in), c.want) << c.in;
}

TEST(SafeArchivePath, Table) {
  const std::vector<Case> cases = {
      {"docs/a.txt", "docs/a.txt"},
      {"/docs//a.txt/", "docs/a.txt"},
      {"./docs/../a.txt", "docs/a.txt"},
      {".git/config", "git/config"},
      {"a/.../b", "a/plik/b"},
      {"a/. ./b", "a/ /b"},
      {"proj:1/plan?.dwg", "proj_1/plan_.dwg"},
      // Nothing but separators: one part holding them all, each made "_".
      {"///", "___"},
      // ".." alone is kept whole as the one part, then stripped of its dots.
      {"..", "plik"},
  };
  for (const Case& c : cases) {
    const std::string got = safeArchivePath(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_NE(got.front(), '/') << c.in;
  }
}

TEST(ObjectDisplayPath, JoinsCleanParts) {
  EXPECT_EQ(objectDisplayPath({"id", "a//b/./c.txt", 1}), "a/b/c.txt");
  EXPECT_EQ(objectDisplayPath({"id", "/x.txt", 1}), "x.txt");
  EXPECT_EQ(objectDisplayPath({"id", "//", 1}), "//");
}

TEST(UniqueArchiveName, Sequence) {
  usedArchiveNames used;
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"Raport.pdf", "Raport.pdf"},
      {"raport.PDF", "raport (2).PDF"},
      {"Raport.pdf", "Raport (3).pdf"},
      {"raport (2).pdf", "raport (2) (2).pdf"},
      {"docs/README", "docs/README"},
      {"docs/readme", "docs/readme (2)"},
      // The extension is only the last part's: the folder's dot is no
      // extension.
      {"v1.0/notes", "v1.0/notes"},
      {"V1.0/NOTES", "V1.0/NOTES (2)"},
      {"archiwum.tar.gz", "archiwum.tar.gz"},
      {"ARCHIWUM.tar.gz", "ARCHIWUM.tar (2).gz"},
      // Unicode lower case: Ż and ż are one key.
      {"Żaba.txt", "Żaba.txt"},
      {"żaba.txt", "żaba (2).txt"},
  };
  for (const auto& [in, want] : steps) EXPECT_EQ(uniqueArchiveName(in, used), want) << in;
}

TEST(UniqueArchiveName, SkipsTakenCandidates) {
  usedArchiveNames used;
  EXPECT_EQ(uniqueArchiveName("a (2).txt", used), "a (2).txt");
  EXPECT_EQ(uniqueArchiveName("a.txt", used), "a.txt");
  EXPECT_EQ(uniqueArchiveName("A.txt", used), "A (3).txt");
  EXPECT_EQ(uniqueArchiveName("a.TXT", used), "a (4).TXT");
  EXPECT_EQ(used.at("a (3).txt"), 1);
}

}  // namespace
}  // namespace torvex::publicshares::web
