/*
 * Runs Normalize over a list of inputs, one parameterised test per input, and checks either the
 * canonical alias or the exact refusal text. The expected messages are spelled out again here, so
 * a changed wording in the code shows up as a failure.
 */
#include "pkg/realmalias/alias.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/quote.hpp"

namespace torvex::realmalias {
namespace {

struct Case {
  std::string input;
  std::string want;  // canonical alias, or the error text
  bool ok;
};

// Test output names the case by its text, quoted, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << base::quote(c.input); }

// Carries no state; it only binds the suite to Case.
class NormalizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeTest, GivesCanonicalFormOrReason) {
  const Case& c = GetParam();
  base::Result<std::string> got = Normalize(c.input);
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    // If a bad alias gets through, the failure shows what it was turned into.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

constexpr char kLength[] = "alias must contain 3 to 32 characters";
constexpr char kEdge[] = "alias must start and end with a letter or digit";
constexpr char kCharset[] = "alias may contain only letters, digits, '.', '_' and '-'";

// Several cases pin the order of the steps: "  ab  " is measured after trimming and fails on
// length, while "-abc" is long enough and fails on its edge. The charset cases have valid ends, so
// they reach the last check.
INSTANTIATE_TEST_SUITE_P(
    Alias, NormalizeTest,
    ::testing::Values(Case{"  Acme-Corp \t", "acme-corp", true}, Case{"abc", "abc", true},
                      Case{std::string(32, 'a'), std::string(32, 'a'), true},
                      Case{"a..b", "a..b", true}, Case{"a_b.c-d", "a_b.c-d", true},
                      // U+00A0 is white space and trimmed like a blank.
                      Case{"\u00a0team\u00a0", "team", true}, Case{"ab", kLength, false},
                      Case{"  ab  ", kLength, false}, Case{std::string(33, 'a'), kLength, false},
                      Case{"", kLength, false}, Case{"-abc", kEdge, false},
                      Case{"abc.", kEdge, false}, Case{"ab!c", kCharset, false},
                      Case{"ab c", kCharset, false}, Case{"zażółcx", kCharset, false},
                      Case{"ab/c", kCharset, false}));

}  // namespace
}  // namespace torvex::realmalias
