/*
 * Feeds literal svnlook output to each parser and compares the values or the exact error texts, so
 * no repository or svnlook binary is needed. Most tests are tables whose rows run under
 * SCOPED_TRACE, which names the failing row. Results are asserted before they are dereferenced,
 * since a failed parse holds no value. The listing tests separate the two ways a bad line can end:
 * set aside in Refused, or failing the whole listing.
 */
#include "public-shares/authority/svnlook_output.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvex::publicshares::authority {
namespace {

// Parts are compared whole, so "..a/b.." passes while "a/.." does not. The no-break space row
// needs a trim that knows Unicode white space, and the NUL row gives its length because a plain
// literal would end at the NUL.
TEST(CanonicalRepoPathTest, Table) {
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"a", true},
      {"docs/sub/b.txt", true},
      {"Zażółć gęślą jaźń.txt", true},
      {"a b/c", true},
      {"..a/b..", true},
      {"", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {" a", false},
      {"a ", false},
      {"\ta", false},
      {"a\xc2\xa0", false},  // no-break space
      {"a/./b", false},
      {".", false},
      {"a/..", false},
      {"../a", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonicalRepoPath(c.path), c.want);
  }
}

// An empty want means the output must be refused. The two long numbers are the largest int64 and
// one more, so the second has to fail as an overflow and not wrap to a negative revision.
TEST(ParseYoungestTest, Table) {
  const struct {
    std::string out;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0\n", 0},       {"  17 \n", 17}, {"9223372036854775807\n", 9223372036854775807},
      {"-1\n", {}},     {"", {}},        {"9223372036854775808\n", {}},
      {"12 13\n", {}},  {"r5\n", {}},    {"5x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    base::Result<std::int64_t> got = ParseYoungest(c.out);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "svnlook youngest returned an invalid revision");
    }
  }
}

// The offset is subtracted, so 00:30 at +0300 falls on the evening before and 22:00 at -0230 on
// the next day. The last rows stand at the edges of years 0001 and 9999, where one minute of
// offset is enough to leave the range.
TEST(ParseRevisionDateTest, Table) {
  const struct {
    std::string out;
    std::string want;  // RFC 3339; empty: refused
  } cases[] = {
      {"2024-01-02 13:45:00 +0100 (Tue, 02 Jan 2024)\n", "2024-01-02T12:45:00Z"},
      {"2024-01-02 13:45:00 +0100\n", "2024-01-02T12:45:00Z"},
      {"2024-01-01 00:30:00 +0300 (Mon, 01 Jan 2024)", "2023-12-31T21:30:00Z"},
      {"2023-12-31 22:00:00 -0230 (x)", "2024-01-01T00:30:00Z"},
      {"2024-02-29 23:59:59 +0000", "2024-02-29T23:59:59Z"},
      {"1970-01-01 00:00:00 +0000", "1970-01-01T00:00:00Z"},
      {"2023-02-29 10:00:00 +0000", ""},
      {"2024-13-01 10:00:00 +0000", ""},
      {"2024-01-02 24:00:00 +0000", ""},
      {"2024-01-02 13:60:00 +0000", ""},
      {"2024-01-02 13:45:60 +0000", ""},
      {"2024-01-02 13:45:00 0100", ""},
      {"2024-01-02 13:45:00 +01:00", ""},
      {"2024-01-02T13:45:00 +0100", ""},
      {"24-01-02 13:45:00 +0100", ""},
      {" (2024-01-02 13:45:00 +0100)", ""},
      {"", ""},
      // Only what a record can hold in UTC.
      {"0001-01-01 00:00:00 +0000", "0001-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59 +0000", "9999-12-31T23:59:59Z"},
      {"0000-01-01 00:00:00 +0001", ""},
      {"0001-01-01 00:00:00 +0001", ""},
      {"9999-12-31 23:59:59 -0001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    base::Result<base::Time> got = ParseRevisionDate(c.out);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(base::FormatRFC3339(*got), c.want);
    } else {
      // Only the start of the message is compared, because the rest quotes the input and gives a
      // reason that differs from row to row.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(
          "svnlook date returned an unparsable timestamp: parsing time "))
          << got.error().text();
    }
  }
}

TEST(ParseTreeListingTest, DisplayNamesBelowTheSourceRoot) {
  // The listing mixes directory lines, a CRLF line end and blanks inside a name; the files must
  // keep the tool's order and lose only the "docs/" prefix in DisplayName.
  const std::string out = "docs/\ndocs/a.txt\ndocs/sub/\ndocs/sub/b.txt\r\ndocs/x y ż.txt\n";
  base::Result<TreeListing> got = ParseTreeListing(out, "docs");
  ASSERT_TRUE(got) << got.error().text();
  const std::vector<TreeObject> want = {{"docs/a.txt", "a.txt", std::nullopt},
                                        {"docs/sub/b.txt", "sub/b.txt", std::nullopt},
                                        {"docs/x y ż.txt", "x y ż.txt", std::nullopt}};
  EXPECT_EQ(got->Files, want);
  EXPECT_TRUE(got->Refused.empty());

  // With "." there is no prefix to cut, and the leading "/" line must be skipped as a directory
  // and not refused as an absolute path.
  base::Result<TreeListing> root = ParseTreeListing("/\ndocs/\ndocs/a.txt\ntop\n", ".");
  ASSERT_TRUE(root) << root.error().text();
  const std::vector<TreeObject> whole = {{"docs/a.txt", "docs/a.txt", std::nullopt},
                                         {"top", "top", std::nullopt}};
  EXPECT_EQ(root->Files, whole);

  // No output is a valid listing without files, not an error.
  base::Result<TreeListing> empty = ParseTreeListing("", "docs");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Files.empty());
}

// Names Subversion takes but the path rule refuses are set aside, the
// rest listed; none of them counts towards the file limit.
TEST(ParseTreeListingTest, RefusedNamesBelowTheRootAreSetAside) {
  const struct {
    std::string name;
    std::string line;
    std::string root;
  } cases[] = {
      {"backslash", "docs/a\\b.txt", "docs"},
      {"backslash in a folder", "docs/x\\y/b.txt", "docs"},
      {"trailing blank", "docs/trail.txt ", "docs"},
      {"trailing tab", "docs/trail.txt\t", "docs"},
      {"leading blank at the root", " lead.txt", "."},
      {"NUL", std::string("docs/a\0b", 8), "docs"},
      {"empty part", "docs//a", "docs"},
      {"dot part", "docs/./a", "docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good file stands on each side of the refused line, which proves that parsing goes on after
    // it and that the order is kept.
    const std::string first = c.root == "." ? "good.txt" : c.root + "/good.txt";
    base::Result<TreeListing> got =
        ParseTreeListing(first + "\n" + c.line + "\n" + first + "2\n", c.root);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->Files.size(), 2u);
    EXPECT_EQ(got->Files[0].RepoPath, first);
    EXPECT_EQ(got->Files[1].RepoPath, first + "2");
    EXPECT_EQ(got->Refused, std::vector<std::string>{c.line});
  }
  // Each name appears twice, the second time with a trailing blank. That makes 8192 lines but only
  // 4096 accepted files, which is just within the limit.
  std::string many = "d/\n";
  for (int i = 0; i < 4096; ++i) {
    many += "d/f" + std::to_string(i) + "\nd/f" + std::to_string(i) + " \n";
  }
  base::Result<TreeListing> full = ParseTreeListing(many, "d");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Files.size(), 4096u);
  EXPECT_EQ(full->Refused.size(), 4096u);
}

// One such line fails the whole listing, even beside good files. The rows that also hold a
// backslash or a trailing blank prove that the root check comes before the path rule. The
// oversized row is a single name that would pass as a file, so only the byte limit can refuse it.
TEST(ParseTreeListingTest, RefusedListings) {
  const struct {
    std::string name;
    std::string out;
    std::string root;
    std::string want;
  } cases[] = {
      {"dot dot", "docs/\ndocs/../etc/passwd\n", "docs",
       "svnlook tree returned a path outside source root"},
      {"dot dot with a backslash", "docs/\ndocs/../a\\b\n", "docs",
       "svnlook tree returned a path outside source root"},
      {"dot dot at the root", "../a\n", ".", "svnlook tree returned a path outside source root"},
      {"outside prefix", "docs/\ndocs/a\nother/b\n", "docs",
       "svnlook tree returned a path outside source root"},
      {"prefix without slash", "docsx/a\n", "docs", "svnlook tree returned a path outside source root"},
      {"source root names a file", "docs/a.txt\n", "docs/a.txt",
       "svnlook tree returned a path outside source root"},
      {"leading slash", "/docs/a\n", ".", "svnlook tree returned a path outside source root"},
      {"outside with a trailing blank", "docs/\nother/a \n", "docs",
       "svnlook tree returned a path outside source root"},
      {"too large", std::string(kTreeOutputLimit + 1, 'a'), ".", "svnlook tree output exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<TreeListing> got = ParseTreeListing(c.out, c.root);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The "d/" line is a directory and does not count, so 4096 files pass and one more fails.
TEST(ParseTreeListingTest, LimitsOfFilesAndBytes) {
  auto listing = [](std::size_t files) {
    std::string out = "d/\n";
    for (std::size_t i = 0; i < files; ++i) out += "d/f" + std::to_string(i) + "\n";
    return out;
  };
  base::Result<TreeListing> full = ParseTreeListing(listing(4096), "d");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Files.size(), 4096u);
  base::Result<TreeListing> over = ParseTreeListing(listing(4097), "d");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "svnlook tree contains more than 4096 files");

  // Exactly 4 MiB is accepted: one file and one long directory line.
  const std::string out = "f\n" + std::string(kTreeOutputLimit - 4, 'd') + "/\n";
  // The two bytes of "f\n" and the two of "/\n" make up the 4 taken off the limit. This guards the
  // sum, since a shorter text would pass without testing the edge.
  ASSERT_EQ(out.size(), kTreeOutputLimit);
  base::Result<TreeListing> at_limit = ParseTreeListing(out, ".");
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->Files.size(), 1u);
}

// Zero is a valid size. The path appears in the error as given, without quotes, even when it holds
// a blank.
TEST(ParseFileSizeTest, Table) {
  EXPECT_EQ(*ParseFileSize("a", "0\n"), 0);
  EXPECT_EQ(*ParseFileSize("a", " 3145728 \n"), 3145728);
  for (const std::string bad : {"-1", "", "12k", "1 2"}) {
    base::Result<std::int64_t> got = ParseFileSize("docs/a b.txt", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "svnlook filesize docs/a b.txt returned an invalid size");
  }
}

}  // namespace
}  // namespace torvex::publicshares::authority
