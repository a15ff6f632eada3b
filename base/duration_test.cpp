/*
 * Checks the parser and the formatter with tables of text and value, then runs them against each
 * other. The accepted and refused tables meet at the limits of int64, where one nanosecond more
 * turns a valid duration into an error. Refused cases compare the whole message, so its wording
 * and the quoting of the input are fixed here as well.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDuration, Accepted) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // 0.3333333333333333333h comes to exactly 20 minutes because the double product rounds to 1.2e12
  // before it is cut to an integer. In the case with the long run of zeros, the last digit is
  // worth far less than 1ns and the cut drops it. The last four cases reach the ends of int64.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"300ms", milliseconds(300)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5h", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"-1m", minutes(-1)},
      {"+2h", hours(2)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"3s2h", hours(2) + seconds(3)},
      {"2\u00b5s", microseconds(2)},
      {"2\u03bcs", microseconds(2)},
      {"7ns", nanoseconds(7)},
      {"0.000000001s", nanoseconds(1)},
      {"0.3333333333333333333h", minutes(20)},
      {"1.123456789m", nanoseconds(67'407'407'340)},
      {"1.000000000000000000000000000001s", seconds(1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036.854775807s", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The limit is met at different steps: 99999999999999999999s fails while its digits are read,
  // 2562048h when scaled by its unit, and 2562047h47m16.854775808s at the very end, where a total
  // of 2^63 lacks a minus sign. In 1h. the dot starts a new number that has no digits.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"-1h-2m", R"(time: unknown unit "h-" in duration "-1h-2m")"},
      {"1h+", R"(time: unknown unit "h+" in duration "1h+")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().text(), c.error) << c.text;
  }
}

TEST(FormatDuration, Forms) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // 999ns and 1100ns lie on either side of a change of unit. 61 minutes and 500ms split into 1
  // hour, 61 % 60 = 1 minute and 0.5s. With kMin the magnitude 2^63 has to survive negation.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2), "2\u00b5s"},
      {milliseconds(300), "300ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {minutes(1), "1m0s"},
      {minutes(-1), "-1m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(2) + nanoseconds(1), "2h0m0.000000001s"},
      {minutes(61) + milliseconds(500), "1h1m0.5s"},
      {nanoseconds(-5), "-5ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatDuration, ParsesBack) {
  // -86'400'000'000'123 is 24 hours and 123ns, written -24h0m0.000000123s, so the zero minutes and
  // the fraction's leading zeros must read back correctly. kMin returns only if the parser takes a
  // magnitude of 2^63 after a minus sign.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-999},
                         std::int64_t{1'234'567}, std::int64_t{-86'400'000'000'123}, kMax, kMin}) {
    Result<Duration> back = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace torvex::base
