/*
 * Runs the name check over a table of inputs, each with the trimmed result expected or an empty
 * string for a refusal with ErrName.
 */
#include "public-shares/intake/original_name.hpp"

#include <gtest/gtest.h>

#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {
namespace {

TEST(BoundedOriginalNameTest, Cases) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  // 508 + 4 = 512 bytes, exactly the limit. With a space on each side it is 514 bytes and still
  // passes, because the length is taken after trimming; with a "b" in front it is 513 and is
  // refused.
  const std::string long_ok = std::string(508, 'a') + ".pdf";
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"  report.pdf \t", ""},  // a tab is a control character anywhere
      {"  report.pdf  ", "report.pdf"},
      {long_ok, long_ok},
      {" " + long_ok + " ", long_ok},
      {"b" + long_ok, ""},
      {"", ""},
      {"   ", ""},
      {"a..b.pdf", ""},
      {"..", ""},
      {"dir/a.pdf", ""},
      {"dir\\a.pdf", ""},
      {std::string("a\0b.pdf", 7), ""},
      {"a\tb.pdf", ""},
      {"a\x7f.pdf", ""},
      {"a\xc2\x85.pdf", ""},        // U+0085
      {"abc\xe2\x80\x8f.pdf", ""},  // U+200F right-to-left mark
      {"abc\xe2\x80\xae.pdf", ""},  // U+202E
      {"\xff.pdf", ""},
      {"zażółć.pdf", "zażółć.pdf"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = boundedOriginalName(c.name);
    // An empty want can stand for a refusal because an accepted name has at least one byte.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrName)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace torvex::publicshares::intake
