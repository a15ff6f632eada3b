/*
 * Checks the text helpers with tables and single cases, above all where ASCII and Unicode rules
 * part and at the limits of the integer range.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

TEST(Strings, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2028x\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is a format character, not a blank
      {"\xff x \xfe", "\xff x \xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(IsBlank(" \u2003 "));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(Strings, CaseMapping) {
  // The ASCII versions must leave Ż and ż alone, while ToLower and ToUpper below map them.
  EXPECT_EQ(ToLowerASCII("AbC-Ż"), "abc-Ż");
  EXPECT_EQ(ToUpperASCII("abc-ż"), "ABC-ż");
  EXPECT_EQ(ToLower("ŻÓŁW Ab"), "żółw ab");
  // A byte that is not UTF-8 comes through and does not stop the mapping of its neighbour.
  EXPECT_EQ(ToLower("A\xff"), "a\xff");
  EXPECT_EQ(ToUpper("żółw ab"), "ŻÓŁW AB");
  EXPECT_EQ(ToUpper("a\xff"), "A\xff");
}

TEST(Fields, SplitsAtRunsOfASCIIBlanks) {
  EXPECT_EQ(Fields("  a\tbb \r\n c\v\fd "), (std::vector<std::string_view>{"a", "bb", "c", "d"}));
  EXPECT_TRUE(Fields(" \t\n").empty());
  EXPECT_TRUE(Fields("").empty());
  // Only ASCII blanks separate: U+00A0 stays inside a field.
  EXPECT_EQ(Fields("a\xc2\xa0" "b"), (std::vector<std::string_view>{"a\xc2\xa0" "b"}));
}

}  // namespace
}  // namespace torvex::base

namespace torvex::base {
namespace {

TEST(ParseDecimalInt64, SignsAndBounds) {
  // Both ends of the range parse and the next value beyond each does not; a second sign, blanks
  // and a hex prefix are refused too.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDecimalInt64(text), want) << text;
}

}  // namespace
}  // namespace torvex::base
