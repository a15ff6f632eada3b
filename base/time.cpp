/*
 * Represents instants as whole seconds since 1970 plus nanoseconds, and turns them to and from
 * text. FromUnix is where values are normalized, and ParseRFC3339, add and SystemNow build through
 * it, so the nanoseconds stay from 0 to 999999999 even before 1970. The formatters go through
 * broken_down, which splits off the day with floor_div and gets the date from civil_from_days;
 * parsing takes the opposite way through days_from_civil. Sums of seconds and nanosecond results
 * that leave the int64 range stop at its ends instead of wrapping.
 */
#include "base/time.hpp"

#include <ctime>

#include <time.h>

#include <limits>

#include "base/quote.hpp"

namespace torvex::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs two operands of the same sign, so the sign of b tells which end was passed.
  return b > 0 ? kInt64Max : kInt64Min;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero; one second before 1970 must fall on day -1, so -1 / 86400
  // is corrected from 0 to -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Wide enough for any difference of two instants in nanoseconds.
__extension__ typedef __int128 Int128;

std::int64_t saturate(Int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// era-based algorithms of H. Hinnant's "chrono-Compatible Low-Level Date
// Algorithms"); exact over the whole int64 range of seconds.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day comes last and January and February belong to
  // the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, where without it the result would be
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table; parse checks the month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads the text once from left to right; pos_ is the next unread character and moves only past
// what matched, so an object is good for one parse.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text) {}

  Result<Time> parse() {
    int year, month, day, hour, minute, second;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') ||
        !digits(2, day) || !(literal('T') || literal('t')) || !digits(2, hour) || !literal(':') ||
        !digits(2, minute) || !literal(':') || !digits(2, second)) {
      return fail("cannot parse");
    }
    if (year < 1) return fail("year out of range");
    if (month < 1 || month > 12) return fail("month out of range");
    if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) {
      return fail("day out of range");
    }
    if (hour > 23) return fail("hour out of range");
    if (minute > 59) return fail("minute out of range");
    if (second > 59) return fail("second out of range");

    std::int64_t nanos = 0;
    if (literal('.')) {
      int count = 0;
      // At most nine digits are taken; a tenth is then met where the zone should be and fails. The
      // loop below scales: .5 gives 5, then eight times ten, 500000000.
      while (count < 9 && pos_ < text_.size() && is_digit(text_[pos_])) {
        nanos = nanos * 10 + (text_[pos_++] - '0');
        ++count;
      }
      if (count == 0) return fail("cannot parse");
      for (int i = count; i < 9; ++i) nanos *= 10;
    }

    std::int64_t offset = 0;
    if (literal('Z') || literal('z')) {
      // UTC
    } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool west = text_[pos_++] == '-';
      int oh, om;
      if (!digits(2, oh) || !literal(':') || !digits(2, om)) return fail("cannot parse");
      if (oh > 23 || om > 59) return fail("time zone offset out of range");
      offset = (oh * 60 + om) * 60;
      if (west) offset = -offset;
    } else {
      return fail("cannot parse");
    }
    if (pos_ != text_.size()) return fail("extra text");

    const std::int64_t local =
        days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // The text shows local time, so an eastern offset is subtracted: 1970-01-01T02:00:00+02:00 is
    // 7200 - 7200 = 0.
    return Time::FromUnix(local - offset, nanos);
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool digits(int count, int& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }

  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  tl::unexpected<Error> fail(std::string_view reason) const {
    return Fail(Errorf("parsing time {} as RFC 3339: {}", quote(text_), reason));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void append_padded(std::string& out, std::int64_t value, int width) {
  fmt::format_to(std::back_inserter(out), "{:0{}}", value, width);
}

// The year as records write it: four digits, a sign before negative ones.
void append_year(std::string& out, std::int64_t year) {
  if (year < 0) {
    out += '-';
    append_padded(out, -year, 4);
  } else {
    append_padded(out, year, 4);
  }
}

struct Broken {
  Civil date;
  std::int64_t seconds_of_day;
  std::int64_t days;  // since 1970-01-01
};

Broken broken_down(Time t) {
  const std::int64_t days = floor_div(t.unix_seconds(), kSecondsPerDay);
  return {civil_from_days(days), t.unix_seconds() - days * kSecondsPerDay, days};
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  Time t;
  // For nanos -1 the remainder becomes 999999999 and floor_div takes one second off.
  std::int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) rest += kNanosPerSecond;
  t.seconds_ = saturating_add(seconds, floor_div(nanos, kNanosPerSecond));
  t.nanos_ = static_cast<std::int32_t>(rest);
  return t;
}

Time Time::FromUnixNanos(std::int64_t nanos) { return FromUnix(0, nanos); }

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count());
}

std::int64_t Time::unix_nanos() const {
  // Nanoseconds fit int64 only for about 292 years either side of 1970, so the product is formed
  // in 128 bits and then clamped.
  return saturate(static_cast<Int128>(seconds_) * kNanosPerSecond + nanos_);
}

Time Time::add(Duration d) const {
  const std::int64_t count = d.count();
  // Splitting first keeps nanos_ + rest small, where adding the full count could overflow.
  // FromUnix settles a negative sum.
  const std::int64_t whole = count / kNanosPerSecond;  // truncated; the remainder keeps the sign
  const std::int64_t rest = count % kNanosPerSecond;
  return FromUnix(saturating_add(seconds_, whole), nanos_ + rest);
}

Duration Time::sub(Time other) const {
  const Int128 diff =
      (static_cast<Int128>(seconds_) - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_);
  return Duration(saturate(diff));
}

Result<Time> ParseRFC3339(std::string_view text) { return Rfc3339Parser(text).parse(); }

std::string FormatRFC3339(Time t) {
  const auto [c, secs, days] = broken_down(t);
  std::string out;
  out.reserve(32);
  append_year(out, c.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                 secs / 3600, secs / 60 % 60, secs % 60);
  if (std::int32_t frac = t.nanos(); frac != 0) {
    int width = 9;
    // Width shrinks with the digits so that leading zeros survive: 1000000 becomes 1 with width 3,
    // written .001. The zero check above keeps the loop finite.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    append_padded(out, frac, width);
  }
  out += 'Z';
  return out;
}

namespace {

// The Internet message date of `t` shown at `offset` seconds east of UTC.
std::string FormatRFC5322At(Time t, std::int64_t offset) {
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The instant is shifted by the offset and then broken down as if it were UTC, which gives the
  // wall-clock fields for that zone.
  const auto [c, secs, days] = broken_down(t.add(std::chrono::seconds(offset)));
  std::int64_t weekday = days % 7;  // 1970-01-01 was a Thursday
  // The remainder keeps the sign of days: day -1 becomes 6, Wed.
  if (weekday < 0) weekday += 7;
  std::string out = fmt::format("{}, {:02} {} ", kDays[weekday], c.day, kMonths[c.month - 1]);
  append_year(out, c.year);
  const std::int64_t zone = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), " {:02}:{:02}:{:02} {}{:02}{:02}", secs / 3600,
                 secs / 60 % 60, secs % 60, offset < 0 ? '-' : '+', zone / 3600, zone / 60 % 60);
  return out;
}

}  // namespace

std::string FormatRFC5322(Time t) { return FormatRFC5322At(t, 0); }

std::string FormatRFC5322Local(Time t) {
  const std::time_t seconds = static_cast<std::time_t>(t.unix_seconds());
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return FormatRFC5322(t);
  // tm_gmtoff is the offset in force at this instant, so summer time is followed; a failed
  // conversion falls back to UTC above.
  return FormatRFC5322At(t, local.tm_gmtoff);
}

// Drops the fraction; as the nanoseconds are never negative, that rounds down to the second before
// 1970 too.
std::string FormatUTCSeconds(Time t) {
  const auto [c, secs, days] = broken_down(t);
  std::string out;
  append_year(out, c.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02} {:02}:{:02}:{:02}Z", c.month, c.day,
                 secs / 3600, secs / 60 % 60, secs % 60);
  return out;
}

Time Clock::SystemNow() {
  struct timespec ts {};
  // CLOCK_REALTIME cannot fail with a valid clock id and buffer.
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

}  // namespace torvex::base
