/*
 * Pins down how instants behave: nanoseconds carried into seconds, conversions and differences
 * that saturate, the RFC 3339 texts accepted and refused, the mail date forms and the replaceable
 * clock. Many cases run from text through parse() to a Time and out again through a formatter, so
 * a failure there can come from either half. Cases built with Time::FromUnix and the sweep against
 * the standard calendar tie the results to independent numbers. The tests share no state but the
 * process's time zone, which the last one changes and puts back.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

namespace torvex::base {
namespace {

// A refused text is recorded as a failure, yet the calling test goes on with the zero time, so a
// comparison after it may fail as well.
Time parse(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().text());
  return t.value_or(Time());
}

TEST(Time, DefaultIsTheZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parse("0001-01-01T00:00:00Z"), zero);
  // The Unix epoch is an ordinary instant: second 0 counts as set, and only year 1 means "not
  // set".
  EXPECT_FALSE(Time::FromUnix(0).is_zero());
  EXPECT_FALSE(zero.add(Duration(1)).is_zero());
}

// Comparison goes field by field, so equal instants must have one form. Whole seconds are carried
// out of the nanoseconds and negative ones borrow a second: 10 s and -1 ns become 9 s and
// 999'999'999 ns.
TEST(Time, FromUnixNormalisesNanos) {
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.unix_seconds(), 9);
  EXPECT_EQ(t.nanos(), 999'999'999);
  EXPECT_EQ(Time::FromUnix(10, 2'500'000'000), Time::FromUnix(12, 500'000'000));
  EXPECT_EQ(Time::FromUnixNanos(-1), Time::FromUnix(-1, 999'999'999));
  EXPECT_EQ(Time::FromUnixNanos(-1).unix_nanos(), -1);
  // The lowest int64 splits into -9'223'372'037 s and 145'224'192 ns. Those seconds times 1e9
  // already lie below the int64 range, so the way back must neither overflow on that product nor
  // saturate too early.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(Time::FromUnixNanos(min).unix_nanos(), min);
  EXPECT_EQ(Time::FromSysTime(std::chrono::system_clock::time_point(std::chrono::seconds(5))),
            Time::FromUnix(5));
}

// An int64 of nanoseconds reaches about 292 years to either side of 1970. Years 1 and 9999 lie far
// outside and must clamp to the limits, not wrap around.
TEST(Time, UnixNanosSaturates) {
  EXPECT_EQ(Time().unix_nanos(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("9999-12-31T23:59:59Z").unix_nanos(), std::numeric_limits<std::int64_t>::max());
}

TEST(Time, ArithmeticAndOrder) {
  const Time a = parse("2024-05-01T10:00:00.9Z");
  const Time b = a.add(std::chrono::milliseconds(200));
  EXPECT_EQ(FormatRFC3339(b), "2024-05-01T10:00:01.1Z");
  // It takes 366 days to go back one year here, because 29 February 2024 lies between the two
  // dates.
  EXPECT_EQ(FormatRFC3339(a.add(-std::chrono::hours(24 * 366))), "2023-05-01T10:00:00.9Z");
  EXPECT_EQ(b.sub(a), std::chrono::milliseconds(200));
  EXPECT_EQ(a.sub(b), std::chrono::milliseconds(-200));
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_EQ(a.add(Duration(-1)).add(Duration(1)), a);
  EXPECT_EQ(FormatRFC3339(b.truncate_to_seconds()), "2024-05-01T10:00:01Z");
  // Taking 900'000'001 ns from a fraction of 900'000'000 ns leaves -1 ns, which borrows a second
  // and here crosses the minute and the hour too.
  EXPECT_EQ(FormatRFC3339(a.add(-std::chrono::nanoseconds(900'000'001))),
            "2024-05-01T09:59:59.999999999Z");
}

// The two instants are almost 9999 years apart, far more than a Duration can hold, so both signs
// of the difference are checked for clamping.
TEST(Time, SubSaturatesAtDurationLimits) {
  const Time far = parse("9999-12-31T23:59:59Z");
  EXPECT_EQ(far.sub(Time()), Duration::max());
  EXPECT_EQ(Time().sub(far), Duration::min());
  // Just inside the range: no saturation.
  const Time epoch = Time::FromUnix(0);
  const Time edge = epoch.add(Duration::max());
  EXPECT_EQ(edge.sub(epoch), Duration::max());
  EXPECT_EQ(epoch.add(Duration::min()).sub(epoch), Duration::min());
}

TEST(Rfc3339, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // An offset is subtracted to reach UTC, which can change the date: 23:30 at -01:45 is 01:15 on
  // the next day, and 00:59 at +23:59 is 01:00 on the day before. The 1969 entry has a fraction
  // before the epoch, where the nanoseconds still count forward from the second below.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00.5Z"},
      {"2024-05-01T10:00:00.120000000+02:00", "2024-05-01T08:00:00.12Z"},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T23:30:00-01:45", "2024-05-02T01:15:00Z"},
      {"2024-05-01T00:00:00-00:00", "2024-05-01T00:00:00Z"},
      {"2024-01-01T00:59:00+23:59", "2023-12-31T01:00:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"1600-03-01T00:00:00Z", "1600-03-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339(parse(c.text)), c.utc) << c.text;
  EXPECT_EQ(parse("1970-01-01T00:00:00Z"), Time::FromUnix(0));
  // Checks against an absolute number: 10:00 at +02:00 is 08:00 UTC. A parser and a formatter that
  // were off by the same amount would still agree in the loop above.
  EXPECT_EQ(parse("2024-05-01T10:00:00.5+02:00"), Time::FromUnix(1714550400, 500'000'000));
}

TEST(Rfc3339, RefusedWithReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // The reasons fall into three groups: a text that breaks the pattern, such as a tenth fraction
  // digit or an offset without its colon; a complete instant with something after it; and a field
  // out of range. The day limit depends on month and year, so 29 February is refused in 1900,
  // which divides by 100 but not by 400. A leap second (:60) is refused as well.
  const Case cases[] = {
      {"2024-05-01 10:00:00", "cannot parse"},
      {"2024-05-01 10:00:00Z", "cannot parse"},
      {"", "cannot parse"},
      {"2024-05-01", "cannot parse"},
      {"2024-05-01T10:00Z", "cannot parse"},
      {"2024-05-01T10:00:00", "cannot parse"},
      {"2024-5-01T10:00:00Z", "cannot parse"},
      {"2024-05-01T10:00:00.Z", "cannot parse"},
      {"2024-05-01T10:00:00.1234567890Z", "cannot parse"},
      {"2024-05-01T10:00:00,5Z", "cannot parse"},
      {"2024-05-01T10:00:00+0200", "cannot parse"},
      {"2024-05-01T10:00:00+02", "cannot parse"},
      {"2024-05-01T10:00:00 Z", "cannot parse"},
      {"+2024-05-01T10:00:00Z", "cannot parse"},
      {"2024-05-01T10:00:00Zjunk", "extra text"},
      {"2024-05-01T10:00:00+02:00 ", "extra text"},
      {"0000-01-01T00:00:00Z", "year out of range"},
      {"2024-00-01T10:00:00Z", "month out of range"},
      {"2024-13-01T10:00:00Z", "month out of range"},
      {"2024-05-00T10:00:00Z", "day out of range"},
      {"2024-04-31T10:00:00Z", "day out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"1900-02-29T10:00:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:60:00Z", "minute out of range"},
      {"2016-12-31T23:59:60Z", "second out of range"},
      {"2024-05-01T10:00:00+24:00", "time zone offset out of range"},
      {"2024-05-01T10:00:00+02:60", "time zone offset out of range"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.text);
    // Has to end the test on an accepted text, since the next check reads the error.
    ASSERT_FALSE(t) << c.text;
    // None of these texts holds a character that quoting would escape, so plain quotes around the
    // text give the expected message.
    EXPECT_EQ(t.error().text(),
              fmt::format("parsing time \"{}\" as RFC 3339: {}", c.text, c.reason));
  }
}

TEST(Rfc3339, ErrorQuotesTheText) {
  Result<Time> t = ParseRFC3339("2024\n\"x\"");
  ASSERT_FALSE(t);
  // In the raw literal \n is a backslash and the letter n, so the line break in the input must
  // come out escaped and the message stays on one line.
  EXPECT_EQ(t.error().text(), R"(parsing time "2024\n\"x\"" as RFC 3339: cannot parse)");
}

TEST(Rfc3339, FormatOutsideFourDigitYears) {
  // Parsing stays within 0001..9999, but an offset or arithmetic can leave it.
  EXPECT_EQ(FormatRFC3339(parse("0001-01-01T00:30:00+01:00")), "0000-12-31T23:30:00Z");
  EXPECT_EQ(FormatRFC3339(parse("9999-12-31T23:30:00-01:00")), "10000-01-01T00:30:00Z");
  // Year 0 is a leap year.
  EXPECT_EQ(FormatRFC3339(Time().add(-std::chrono::hours(24 * 366))), "0000-01-01T00:00:00Z");
  // 731 days are the 365 of year -1 and the 366 of year 0. The sign stands in front of a year
  // still padded to four digits.
  EXPECT_EQ(FormatRFC3339(Time().add(-std::chrono::hours(24 * 731))), "-0001-01-01T00:00:00Z");
}

TEST(Rfc3339, EveryDayOfAFourHundredYearCycleAgreesWithChrono) {
  // Day by day across leap years, centuries and the 400-year rule, against
  // the standard library's calendar.
  using std::chrono::days;
  using std::chrono::sys_days;
  // Day number of 1999-12-31 counted from 1970-01-01. A Gregorian cycle has 400 * 365 + 97 =
  // 146'097 days, so the loop ends on 2399-12-30 and meets both a century leap year (2000) and
  // century years without a leap day (2100, 2200, 2300).
  const int first = sys_days(std::chrono::year(1999) / 12 / 31).time_since_epoch().count();
  for (int d = first; d < first + 146097; ++d) {
    const std::chrono::year_month_day ymd{sys_days(days(d))};
    const std::string want =
        fmt::format("{:04}-{:02}-{:02}T12:00:00Z", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // The day is widened before multiplying: late in the cycle the product passes 13 thousand
    // million, too much for a 32-bit int.
    const Time t = Time::FromUnix(std::int64_t{d} * 86400 + 12 * 3600);
    ASSERT_EQ(FormatRFC3339(t), want);
    Result<Time> back = ParseRFC3339(want);
    ASSERT_TRUE(back) << want << ": " << back.error().text();
    ASSERT_EQ(*back, t) << want;
  }
}

TEST(Time, MailDateForms) {
  struct Case {
    std::string_view rfc3339;
    std::string_view rfc5322;
    std::string_view utc_seconds;
  };
  // Both forms drop the fraction without rounding. For 1969-12-31T23:59:59.5Z the stored second is
  // -1, so dropping gives 23:59:59, where rounding toward zero would give midnight. The weekdays
  // cover dates before the epoch back to year 1.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 +0000", "1970-01-01 00:00:00Z"},
      {"2026-03-01T14:05:09.999Z", "Sun, 01 Mar 2026 14:05:09 +0000", "2026-03-01 14:05:09Z"},
      {"2026-03-01T15:05:09+01:00", "Sun, 01 Mar 2026 14:05:09 +0000", "2026-03-01 14:05:09Z"},
      {"2024-02-29T23:59:59Z", "Thu, 29 Feb 2024 23:59:59 +0000", "2024-02-29 23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "Wed, 31 Dec 1969 23:59:59 +0000", "1969-12-31 23:59:59Z"},
      {"2000-12-31T12:00:00Z", "Sun, 31 Dec 2000 12:00:00 +0000", "2000-12-31 12:00:00Z"},
      {"0001-01-01T00:00:00Z", "Mon, 01 Jan 0001 00:00:00 +0000", "0001-01-01 00:00:00Z"},
  };
  for (const Case& c : cases) {
    const Time t = parse(c.rfc3339);
    EXPECT_EQ(FormatRFC5322(t), c.rfc5322) << c.rfc3339;
    EXPECT_EQ(FormatUTCSeconds(t), c.utc_seconds) << c.rfc3339;
  }
}

// Brackets the call between two direct readings of the same clock. This holds as long as the
// system clock is not set back during the test.
TEST(Clock, SystemNowIsTheSystemClock) {
  const Time before = Time::FromSysTime(std::chrono::system_clock::now());
  const Time now = Clock::SystemNow();
  const Time after = Time::FromSysTime(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// A fresh Clock reads the system time. Assigning `now` affects this one object, so other clocks
// keep their own function.
TEST(Clock, NowIsReplaceable) {
  Clock clock;
  EXPECT_FALSE(clock.now().is_zero());
  clock.now = [] { return Time::FromUnix(42); };
  EXPECT_EQ(clock.now(), Time::FromUnix(42));
}

}  // namespace
}  // namespace torvex::base

namespace torvex::base {
namespace {

// POSIX TZ strings count hours west of Greenwich as positive, the reverse of the printed offset.
// "CET-1" therefore prints +0100, and "XYZ+3:30" prints -0330, with 14:05 UTC shown as 10:35.
TEST(FormatRFC5322Local, ShowsTheZonesOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  const Time t = Time::FromUnix(1772373909);  // Sun, 01 Mar 2026 14:05:09 +0000
  for (const auto& [zone, want] : {std::pair{"UTC0", "Sun, 01 Mar 2026 14:05:09 +0000"},
                                   std::pair{"CET-1", "Sun, 01 Mar 2026 15:05:09 +0100"},
                                   std::pair{"XYZ+3:30", "Sun, 01 Mar 2026 10:35:09 -0330"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // A mismatch must not end the test here, or the changed zone would stay in force for the tests
    // that run after it.
    EXPECT_EQ(FormatRFC5322Local(t), want) << zone;
  }
  // An unset TZ and an empty one are different settings, so a variable that was absent is removed
  // again, not set to an empty value.
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace torvex::base
