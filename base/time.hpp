// Instants with nanosecond precision, RFC 3339 text and a replaceable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::base {

// An instant in UTC. The default value is the zero time,
// 0001-01-01T00:00:00Z, which records use for "not set".
class Time {
 public:
  constexpr Time() = default;

  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  static Time FromUnixNanos(std::int64_t nanos);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  [[nodiscard]] std::int64_t unix_seconds() const { return seconds_; }
  [[nodiscard]] std::int32_t nanos() const { return nanos_; }  // 0 .. 999'999'999
  // Nanoseconds since the Unix epoch; saturates outside the int64 range.
  [[nodiscard]] std::int64_t unix_nanos() const;
  [[nodiscard]] bool is_zero() const { return *this == Time(); }

  [[nodiscard]] Time add(Duration d) const;
  // this - other, saturating at the Duration limits.
  [[nodiscard]] Duration sub(Time other) const;
  [[nodiscard]] Time truncate_to_seconds() const { return FromUnix(seconds_, 0); }

  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
};

// RFC 3339: full date, 'T' (or 't'), hh:mm:ss, optional fraction of a second
// (1 to 9 digits), then 'Z' (or 'z') or a numeric offset ±hh:mm. The result
// is the instant in UTC. Errors name the text:
//   parsing time "2024-05-01 10:00:00" as RFC 3339: <reason>
Result<Time> ParseRFC3339(std::string_view text);

// UTC with 'Z', the fraction of a second with up to nine digits and trailing
// zeros dropped (none at all on a whole second): 2024-05-01T08:00:00.12Z.
// Records hold years 0001 to 9999; an instant outside them is written with
// the year as a plain signed number ("10000-01-01T00:00:00Z").
std::string FormatRFC3339(Time t);

// The Internet message date in UTC: "Sun, 01 Mar 2026 14:05:09 +0000" (day
// and month names abbreviated in English, two-digit day, four-digit year).
std::string FormatRFC5322(Time t);
// The same in this process's time zone, with its numeric offset ("+0100").
std::string FormatRFC5322Local(Time t);

// UTC to the second with a blank between date and time and "Z" right after
// the seconds: "2026-03-01 14:05:09Z", the form mails print for people.
std::string FormatUTCSeconds(Time t);

// The current time through a replaceable function; tests swap `now`.
struct Clock {
  std::function<Time()> now = SystemNow;
  static Time SystemNow();
};

}  // namespace torvex::base
