/*
 * Checks the full listing order on small lists and the natural comparison on pairs. The pairs
 * include runs too long for 64 bits and names that differ only in leading zeros.
 */
#include "public-shares/listing/order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace torvex::publicshares::listing {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return listingLess(a, b); });
  return names;
}

TEST(ListingOrder, Natural) {
  // 1 sorts before 9 and 9 before 10; among the nines, spelling and then zeros decide.
  EXPECT_EQ(sorted({"file10", "file9", "File9", "file09", "file009", "file1a"}),
            (std::vector<std::string>{"file1a", "File9", "file9", "file09", "file009", "file10"}));
  // Lower-cased, Ł and Ż begin with the byte c5, above any ASCII letter, and differ in the second
  // byte.
  EXPECT_EQ(sorted({"Żaglówki", "zz", "Łódź", "Zebra", "a"}),
            (std::vector<std::string>{"a", "Zebra", "zz", "Łódź", "Żaglówki"}));
  EXPECT_EQ(sorted({"a.txt", "A.txt", "b"}), (std::vector<std::string>{"A.txt", "a.txt", "b"}));
}

TEST(ListingOrder, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"a", "a", 0},
      {"file9", "file10", -1},
      {"file09", "file9", 1},
      {"file0", "file00", -1},
      {"file", "file0", -1},
      {"x2y3", "x2y10", -1},
      {"x18446744073709551616", "x18446744073709551615", 1},  // beyond 64 bits
      {"x007", "x7a", 1},
      {"a", "B", 1},  // bytes: upper case first
      {"z", "\xc5\xbc", -1},
      {"1", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(naturalListingCompare(c.a, c.b), c.want) << c.a << " " << c.b;
    // The swapped pair must give the opposite sign, as sorting needs a consistent order.
    EXPECT_EQ(naturalListingCompare(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace torvex::publicshares::listing
