#include "pkg/clientview/view.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::clientview {
namespace {

constexpr char kSpace[] = "must be non-empty and have no surrounding whitespace";
constexpr char kLength[] = "must be valid UTF-8 and at most 80 characters";
constexpr char kControl[] = "must not contain control characters";

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct Case {
  std::string name;
  std::string want;  // empty: valid
};

class DisplayNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(DisplayNameTest, Checks) {
  const Case& c = GetParam();
  base::Error err = ValidateServerDisplayName(c.name);
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    EXPECT_EQ(err.text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(ServerDisplayName, DisplayNameTest,
                         ::testing::Values(Case{"Serwer Główny", ""},
                                           Case{Repeat("ż", 80), ""},  // 160 bytes, 80 code points
                                           Case{"a\u00a0b", ""}, Case{Repeat("ż", 81), kLength},
                                           Case{"", kSpace}, Case{"name ", kSpace},
                                           Case{" name", kSpace}, Case{"name\u00a0", kSpace},
                                           Case{"na\tme", kControl}, Case{"na\u0085me", kControl},
                                           Case{"na\x7fme", kControl}, Case{"na\xffme", kLength},
                                           // Length comes before control characters.
                                           Case{Repeat("a", 80) + "\x01", kLength}));

}  // namespace
}  // namespace torvex::clientview
