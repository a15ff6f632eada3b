/*
 * Feeds tables of uploaded names and paths through the naming functions and compares each result
 * with a wanted text or a wanted sentinel error. Rows are made by small builder functions, run by
 * two parameterised suites and judged by one shared helper. Each name row also runs through the
 * path function with an empty path, so both entry points must agree on it. Separate tests cover
 * the limit on the whole path and the sentinel texts.
 */
#include "pkg/namingpolicy/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "base/quote.hpp"

namespace torvex::namingpolicy {
namespace {

// Either a safe result or the very sentinel expected.
struct Case {
  std::string name;
  std::string path;  // TargetPath only
  std::string want;  // empty when an error is expected
  // Null means a result is expected. Storing the address rather than a copy lets a row refer to
  // the exported sentinel itself.
  const base::Error* err = nullptr;
};

// Test output names the case by its text, quoted, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << base::quote(c.name); }

Case ok(std::string name, std::string want) { return {std::move(name), "", std::move(want)}; }
Case fails(std::string name, const base::Error& err) { return {std::move(name), "", "", &err}; }
Case path_ok(std::string name, std::string path, std::string want) {
  return {std::move(name), std::move(path), std::move(want)};
}
Case path_fails(std::string name, std::string path, const base::Error& err) {
  return {std::move(name), std::move(path), "", &err};
}

// The ASSERT lines leave this helper before a missing value or error could be read, which is also
// why it returns void. The streamed got.error() and *got are evaluated only when the assertion
// fails, that is, when they exist.
void expect(const base::Result<std::string>& got, const Case& c) {
  if (c.err == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << "got " << base::quote(*got);
    EXPECT_EQ(got.error(), *c.err) << got.error().text();  // the sentinel itself
  }
}

// The index serves as the test name because gtest wants unique names without punctuation, which
// the file names cannot give.
std::string print(const testing::TestParamInfo<Case>& info) { return std::to_string(info.index); }

class TargetNameTest : public testing::TestWithParam<Case> {};

TEST_P(TargetNameTest, Name) {
  SCOPED_TRACE(base::quote(GetParam().name));
  expect(TargetName(GetParam().name), GetParam());
  // Without folders the path form is the name form.
  expect(TargetPath(GetParam().name, ""), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Normalised, TargetNameTest,
    testing::Values(ok("report.pdf", "report.pdf"),
                    // Polish letters, blanks and inner dots; capitals kept in the base only.
                    ok("Zażółć Gęślą  Jaźń.v2.TXT", "Zazolc-Gesla-Jazn-v2.txt"),
                    ok("ĄĆĘŁŃÓŚŻŹ ąćęłńóśżź.jpg", "ACELNOSZZ-acelnoszz.jpg"),
                    ok("Łódź.JPEG", "Lodz.jpeg"),
                    ok("plik.żółw", "plik.zolw"),  // extension transliterated, then accepted
                    ok("a.abcdefghijkl", "a.abcdefghijkl"),  // 12 characters
                    ok("  padded name.Pdf \t", "padded-name.pdf"),
                    ok("\u00a0nbsp\u2003.txt\u3000", "nbsp.txt"),  // Unicode blanks trimmed
                    ok("---a_b---.txt", "a_b.txt"), ok("a - - b.txt", "a-b.txt"),
                    ok("naïve café.txt", "na-ve-caf.txt"),  // other letters are not transliterated
                    ok("a:b*c?d<e>f|g\".txt", "a-b-c-d-e-f-g.txt"),
                    ok("tab\there\nand\rthere.txt", "tab-here-and-there.txt"),
                    ok("a\x01\x1f\x7f b.txt", "a-b.txt"),
                    // Format and bidirectional controls cannot disguise the name.
                    ok("invoice\u202efdp.exe", "invoice-fdp.exe"),
                    ok("a\u200bb\u2066c\u061cd.txt", "a-b-c-d.txt"), ok("\ufeffbom.txt", "bom.txt"),
                    ok("bad\xff\xfe utf8.txt", "bad-utf8.txt"), ok("CON.txt", "CON.txt"),
                    ok(std::string(300, 'x') + ".txt", std::string(300, 'x') + ".txt")),
    print);

INSTANTIATE_TEST_SUITE_P(
    Refused, TargetNameTest,
    testing::Values(fails("", ErrEmpty), fails("   ", ErrEmpty), fails("\t\r\n\f", ErrEmpty),
                    fails("\u00a0\u2003", ErrEmpty), fails(".", ErrPath), fails("..", ErrPath),
                    fails("...", ErrPath), fails("a..b.txt", ErrPath),
                    fails("report..pdf", ErrPath), fails("../x.txt", ErrPath),
                    fails("a/b.txt", ErrPath), fails("a\\b.txt", ErrPath),
                    fails(std::string("a\0b.txt", 7), ErrPath),
                    fails(" / ", ErrPath),  // separators are looked for before trimming
                    fails("noext", ErrNoExtension), fails("  noext  ", ErrNoExtension),
                    fails(".bashrc", ErrEmptyBase), fails("  .htaccess", ErrEmptyBase),
                    fails(" \t.txt", ErrEmptyBase), fails("file.", ErrEmptyExt),
                    fails("file. ", ErrEmptyExt),
                    fails("a.abcdefghijklm", ErrInvalidExt),  // 13 characters
                    fails("a.tar-gz", ErrInvalidExt), fails("a.t_z", ErrInvalidExt),
                    fails("a.p\u200bdf", ErrInvalidExt), fails("a.t\xffxt", ErrInvalidExt),
                    fails("a.naïve", ErrInvalidExt), fails("a.\u202etxt", ErrInvalidExt),
                    fails("###.txt", ErrEmptyAfter), fails("- - -.txt", ErrEmptyAfter),
                    fails("\u202e.txt", ErrEmptyAfter), fails("日本語.txt", ErrEmptyAfter)),
    print);

class TargetPathTest : public testing::TestWithParam<Case> {};

TEST_P(TargetPathTest, Path) {
  SCOPED_TRACE(base::quote(GetParam().path));
  expect(TargetPath(GetParam().name, GetParam().path), GetParam());
}

// Gives n folders of one letter, each with its slash, so adding "x.txt" makes n + 1 segments.
std::string folders(int n) {
  std::string path;
  for (int i = 0; i < n; ++i) path += "d/";
  return path;
}

// A path of exactly `size` bytes ending in "/x.txt", with folders of at most
// 512 bytes.
std::string path_of_size(std::size_t size) {
  std::string path;
  // `size` must be at least 6, or this subtraction wraps around. For 4096, 4090 bytes remain:
  // eight folders of 500 letters, one of 82 and the eight slashes between them.
  std::size_t folders_size = size - 6;  // "/x.txt"
  while (folders_size > 0) {
    std::size_t n = std::min<std::size_t>(folders_size, 500);
    if (!path.empty()) {
      path += '/';
      --folders_size;
      // The slash has just used up one byte, so n is cut again. With 83 bytes left, n drops to 82;
      // without this, folders_size would wrap below zero.
      n = std::min(n, folders_size);
    }
    path += std::string(n, 'f');
    folders_size -= n;
  }
  return path + "/x.txt";
}

// Some rows sit right on a limit: 31 folders plus the name, and a folder of exactly 512 bytes. The
// result of the "ż" row is one byte shorter than its input, because "ż" takes two bytes and "z"
// one.
INSTANTIATE_TEST_SUITE_P(
    Accepted, TargetPathTest,
    testing::Values(
        path_ok("x.txt", "x.txt", "x.txt"),
        path_ok("Raport Roczny.PDF", "Dokumenty/Zdjęcia 2024/Raport Roczny.PDF",
                "Dokumenty/Zdjecia-2024/Raport-Roczny.pdf"),
        path_ok("x.txt", "a.b/c d/x.txt", "a-b/c-d/x.txt"),
        path_ok(" x.txt", "dir/ x.txt", "dir/x.txt"),  // the name as uploaded, then trimmed
        path_ok("x.txt", folders(31) + "x.txt", folders(31) + "x.txt"),  // 32 segments
        path_ok("x.txt", std::string(512, 'f') + "/x.txt", std::string(512, 'f') + "/x.txt"),
        path_ok("x.txt", "ż" + std::string(510, 'f') + "/x.txt",  // 512 bytes, 511 characters
                "z" + std::string(510, 'f') + "/x.txt")),
    print);

INSTANTIATE_TEST_SUITE_P(
    Refused, TargetPathTest,
    testing::Values(
        // The name's own refusal comes first.
        path_fails("noext", "a/noext", ErrNoExtension), path_fails("a/x.txt", "a/x.txt", ErrPath),
        // Leaving the target folder.
        path_fails("x.txt", "/x.txt", ErrPath), path_fails("x.txt", "/etc/x.txt", ErrPath),
        path_fails("x.txt", "../x.txt", ErrPath), path_fails("x.txt", "a/../x.txt", ErrPath),
        path_fails("x.txt", "a/..b/x.txt", ErrPath), path_fails("x.txt", "a..b/x.txt", ErrPath),
        path_fails("x.txt", "./x.txt", ErrPath), path_fails("x.txt", "a/.git/x.txt", ErrPath),
        path_fails("x.txt", ".hidden/x.txt", ErrPath), path_fails("x.txt", "a//x.txt", ErrPath),
        path_fails("x.txt", "a/x.txt/", ErrPath), path_fails("x.txt", "a\\b/x.txt", ErrPath),
        path_fails("x.txt", "C:/x.txt", ErrPath), path_fails("x.txt", "a:b/x.txt", ErrPath),
        path_fails("x.txt", std::string("a\0/x.txt", 8), ErrPath),
        // The last segment is the uploaded name, byte for byte.
        path_fails("x.txt", "a/X.txt", ErrPath), path_fails("x.txt", "a/x.txt ", ErrPath),
        path_fails("x.txt", "a/y.txt", ErrPath), path_fails(" x.txt", "a/x.txt", ErrPath),
        path_fails("zażółć.txt", "a/zazolc.txt", ErrPath),
        // Hidden and bidirectional characters anywhere in the path.
        path_fails("x.txt", "a\u202e/x.txt", ErrPath),
        path_fails("x.txt", "a/b\u202ec/x.txt", ErrPath),
        path_fails("x\u202e.txt", "a/x\u202e.txt", ErrPath),
        path_fails("x.txt", "a\u200b/x.txt", ErrPath),
        path_fails("x.txt", "\ufeffa/x.txt", ErrPath),
        path_fails("x.txt", "a\u2066b\u2069/x.txt", ErrPath),
        path_fails("x.txt", "a\u061c/x.txt", ErrPath),
        path_fails("x.txt", "a\u00ad/x.txt", ErrPath),  // soft hyphen is a format character
        path_fails("x.txt", "a\tb/x.txt", ErrPath), path_fails("x.txt", "a\x7f/x.txt", ErrPath),
        path_fails("x.txt", "a\u0085/x.txt", ErrPath),  // C1 control
        path_fails("x.txt", "a\xff/x.txt", ErrPath),    // not UTF-8
        // Limits.
        path_fails("x.txt", folders(32) + "x.txt", ErrPath),  // 33 segments
        path_fails("x.txt", std::string(513, 'f') + "/x.txt", ErrPath),
        path_fails("x.txt", "ż" + std::string(511, 'f') + "/x.txt", ErrPath),  // 513 bytes
        // Folders that normalise to nothing.
        path_fails("x.txt", "###/x.txt", ErrEmptyAfter),
        path_fails("x.txt", "ok/ - /x.txt", ErrEmptyAfter),
        path_fails("x.txt", "   /x.txt", ErrEmptyBase)),
    print);

// Both paths have ten segments and folders of at most 500 bytes, so the other limits stay out of
// the way and the single extra byte decides. The letters need no normalising, so the accepted path
// comes back unchanged.
TEST(TargetPathLimit, WholePathAtMost4096Bytes) {
  std::string at_limit = path_of_size(4096);
  ASSERT_EQ(at_limit.size(), 4096u);
  base::Result<std::string> got = TargetPath("x.txt", at_limit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, at_limit);

  std::string over = path_of_size(4097);
  ASSERT_EQ(over.size(), 4097u);
  got = TargetPath("x.txt", over);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrPath);
}

// Pins the wording, which the tables above do not spell out since they name the sentinels only.
TEST(NamingErrors, SentinelTexts) {
  EXPECT_EQ(ErrEmpty.text(), "filename is empty");
  EXPECT_EQ(ErrPath.text(), "filename contains a path separator or parent sequence");
  EXPECT_EQ(ErrNoExtension.text(), "filename has no extension");
  EXPECT_EQ(ErrEmptyBase.text(), "filename has an empty basename");
  EXPECT_EQ(ErrEmptyExt.text(), "filename has an empty extension");
  EXPECT_EQ(ErrInvalidExt.text(), "filename extension is not a safe token");
  EXPECT_EQ(ErrEmptyAfter.text(), "basename is empty after normalization");
}

}  // namespace
}  // namespace torvex::namingpolicy
