// Spans of time with nanosecond precision and their usual text notation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

using Duration = std::chrono::nanoseconds;

// Durations in the usual notation: an optional sign, then one or more decimal
// numbers with a unit each (ns, us, µs, ms, s, m, h): "300ms", "1h30m",
// "1.5s". "0" alone is zero. Errors: time: invalid duration "<text>",
// time: unknown unit "<unit>" in duration "<text>", time: missing unit in
// duration "<text>".
Result<Duration> ParseDuration(std::string_view text);

// The shortest form of that notation: 0s, 1.5s, 1h30m0s, 300ms, 2µs (with the
// micro sign U+00B5).
std::string FormatDuration(Duration d);

}  // namespace torvex::base
