/*
 * Pins the slug rules from the outside: a table drives Normalize through accepted and refused
 * inputs, and separate tests fix the sentinel texts and how Path joins or refuses its parts.
 * Sentinels are matched by identity through is() in the table, so a change of wording shows up in
 * SlugSentinels alone among the Normalize checks.
 */
#include "public-shares/slug/slug.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/quote.hpp"

namespace torvex::publicshares::slug {
namespace {

struct Case {
  std::string input;
  std::string want;  // canonical slug when `err` is empty
  // Null marks a case that must succeed. The address of a namespace-scope sentinel is valid even
  // before its constructor has run, so building the table does not depend on initialization order
  // across source files.
  const base::Error* err = nullptr;
};

// Test output names the case by its text, quoted, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << base::quote(c.input); }

class NormalizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeTest, GivesCanonicalSlugOrSentinel) {
  const Case& c = GetParam();
  base::Result<std::string> got = Normalize(c.input);
  if (c.err == nullptr) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    // The streamed *got is evaluated only when the assertion fails, which is when a value is there
    // to print.
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().is(*c.err)) << got.error().text();
  }
}

// Lengths are tried on both sides of the limits: 2 and 3, 64 and 65. The two inputs with "ż"
// differ in result by position: at the end its last byte fails the edge check first, in the middle
// it gets as far as the character check. The upper-case reserved words show that the comparison
// comes after lowercasing.
INSTANTIATE_TEST_SUITE_P(
    Slug, NormalizeTest,
    ::testing::Values(Case{" Raport-2024 ", "raport-2024"}, Case{"abc", "abc"},
                      Case{std::string(64, 'z'), std::string(64, 'z')},
                      Case{"get-files", "get-files"}, Case{"", "", &ErrEmpty},
                      Case{"   ", "", &ErrEmpty}, Case{"ab", "", &ErrLength},
                      Case{std::string(65, 'a'), "", &ErrLength}, Case{"-abc", "", &ErrEdge},
                      Case{"abc-", "", &ErrEdge}, Case{"a--b", "", &ErrDoubleDash},
                      Case{"a_b", "", &ErrCharset}, Case{"robots.txt", "", &ErrCharset},
                      Case{"favicon.ico", "", &ErrCharset}, Case{"zaż-x", "", &ErrCharset},
                      Case{"abcż", "", &ErrEdge}, Case{"get", "", &ErrReserved},
                      Case{"Kwarantanna", "", &ErrReserved}, Case{"STATUS", "", &ErrReserved}));

TEST(SlugSentinels, HaveTheirTexts) {
  EXPECT_EQ(ErrEmpty.text(), "slug is empty");
  EXPECT_EQ(ErrLength.text(), "slug must contain 3 to 64 characters");
  EXPECT_EQ(ErrEdge.text(), "slug must start and end with a letter or digit");
  EXPECT_EQ(ErrCharset.text(), "slug may contain only lowercase letters, digits and '-'");
  EXPECT_EQ(ErrDoubleDash.text(), "slug may not contain consecutive hyphens");
  EXPECT_EQ(ErrReserved.text(), "slug is reserved");
}

TEST(SlugPath, JoinsAliasAndCanonicalSlug) {
  base::Result<std::string> path = Path(" acme ", "Raport");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, "/acme/raport");
}

TEST(SlugPath, RefusesAliasThatIsNotOneSegment) {
  // "../x" is refused for its slash, like the first alias.
  for (const char* alias : {"ac/me", "ac\\me", "../x"}) {
    base::Result<std::string> path = Path(alias, "raport");
    ASSERT_FALSE(path) << alias;
    EXPECT_EQ(path.error().text(), "realm alias must be a single path segment");
  }
  base::Result<std::string> empty = Path("  ", "raport");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "realm alias is empty");
}

TEST(SlugPath, PassesSlugErrorOnUnchanged) {
  // The alias is valid here, so the error can come only from the slug.
  base::Result<std::string> path = Path("acme", "get");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().is(ErrReserved));
  EXPECT_EQ(path.error().text(), "slug is reserved");
}

}  // namespace
}  // namespace torvex::publicshares::slug
