#include "public-shares/storage/maintenance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace torvex::publicshares::storage {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct IntervalCase {
  std::string setting;
  std::optional<base::Duration> want;  // nullopt: refused
};

TEST(CleanupIntervalTest, BoundsAndDefault) {
  const IntervalCase cases[] = {
      {"", minutes(5)},
      {"1s", seconds(1)},
      {"1h", hours(1)},
      {"90s", seconds(90)},
      {"0.5h", minutes(30)},
      {"999ms", std::nullopt},
      {"1h0m0.000000001s", std::nullopt},
      {"-5m", std::nullopt},
      {"0", std::nullopt},
      {" 5m", std::nullopt},  // not trimmed
      {"5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.setting);
    base::Result<base::Duration> got = CleanupInterval(c.setting);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "cleanup_interval must be between 1s and 1h");
    }
  }
  EXPECT_EQ(*CleanupInterval("1000ms"), milliseconds(1000));
}

}  // namespace
}  // namespace torvex::publicshares::storage
