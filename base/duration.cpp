/*
 * Converts between nanosecond counts and their text notation. Both directions work on an unsigned
 * magnitude and treat the sign apart, because the lowest int64 has magnitude 2^63, one more than
 * the highest. The parser takes number after number, scales each by its unit and adds it to a
 * total. The formatter uses one small unit below a second, and hours, minutes and seconds from
 * there on.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <optional>

#include "base/quote.hpp"

namespace torvex::base {
namespace {

constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;  // |min int64|

std::optional<std::uint64_t> unit_nanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek small letter mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes v / 10^prec as "<int>[.<frac>]" with trailing fraction zeros dropped.
void append_scaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  // Needed before the loop below, which would not end on zero. For v = 1'500'000'000 and prec 9
  // the fraction 500000000 shrinks to 5 with width 1, giving 1.5; a fraction of 1 keeps width 9
  // and so its leading zeros.
  if (frac == 0) return;
  int width = prec;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, width);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;  // magnitude, at most 2^63
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Keeps the next step within 64 bits. 2^63 itself is let through, since it is valid after a
      // minus sign.
      if (whole > kNegLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kNegLimit) return invalid();
    }
    const bool had_whole = i > 0;
    s.remove_prefix(i);

    // Digits past what 63 bits hold add no precision and are skipped.
    std::uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        if (full) continue;
        // The product may wrap, which unsigned arithmetic permits; the test on frac then discards
        // next.
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (frac > (kNegLimit - 1) / 10 || next > kNegLimit) {
          full = true;
          continue;
        }
        frac = next;
        frac_scale *= 10;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!had_whole && !had_frac) return invalid();

    // A unit runs up to the next digit or dot, so in 1h-2m the unit read is h-, which is unknown.
    for (i = 0; i < s.size() && !(s[i] == '.' || is_digit(s[i])); ++i) {
    }
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", quote(text)));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<std::uint64_t> unit = unit_nanos(unit_text);
    if (!unit) {
      return Fail(Errorf("time: unknown unit {} in duration {}", quote(unit_text), quote(text)));
    }

    // Dividing first avoids an overflowing product: for hours the limit is 2562047, so 2562048h is
    // refused.
    if (whole > kNegLimit / *unit) return invalid();
    std::uint64_t value = whole * *unit;
    // For 1.5h, frac is 5 and frac_scale 10, so 5 * (3.6e12 / 10) adds 1.8e12ns, or 30 minutes.
    if (frac > 0) {
      // A double holds the fraction of an hour to the nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(*unit) / frac_scale));
      if (value > kNegLimit) return invalid();
    }
    total += value;
    if (total > kNegLimit) return invalid();
  }
  // For a total of 2^63 the subtraction gives 2^63 again, and the cast turns it into the lowest
  // int64.
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kNegLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const std::int64_t count = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (count < 0) u = 0 - u;

  std::string out;
  if (count < 0) out += '-';
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) {
      append_scaled(out, u, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      append_scaled(out, u, 3);
      out += "\u00b5s";
    } else {
      append_scaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const std::uint64_t seconds = u / 1'000'000'000;
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) fmt::format_to(std::back_inserter(out), "{}h", hours);
  // Minutes appear even when zero once there are hours: two hours and 1ns give 2h0m0.000000001s.
  if (hours > 0 || minutes > 0) fmt::format_to(std::back_inserter(out), "{}m", minutes);
  append_scaled(out, u % 60'000'000'000, 9);
  out += 's';
  return out;
}

}  // namespace torvex::base
