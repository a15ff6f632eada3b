#include "base/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvex::base {
namespace {

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    Result<std::string> r = RandomBytes(32);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 16u);
  // Every byte value shows up in a large draw (fails by chance with p < 1e-100).
  const std::string big = RandomBytes(1 << 16).value();
  std::set<char> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace torvex::base
