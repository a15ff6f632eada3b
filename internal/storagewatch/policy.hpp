// The capacity thresholds and the level of one file system's counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/storagewatch/measure.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelError = "error";

struct Policy {
  double warning_percent = 15;
  double critical_percent = 5;
  double hysteresis_percent = 2;
  std::uint64_t warning_bytes = 1073741824;    // 1 GiB
  std::uint64_t critical_bytes = 268435456;    // 256 MiB
  std::uint64_t hysteresis_bytes = 134217728;  // 128 MiB

  // "invalid capacity thresholds" unless the levels are ordered, the
  // hysteresis positive and no sum the levels use can wrap.
  [[nodiscard]] base::Error Validate() const;

  // "error", "warning" or "" for the sample, given the level it had: a
  // level is entered at its threshold and left only once the threshold
  // plus the hysteresis is cleared on every measure.
  [[nodiscard]] std::string level(const Sample& sample, std::string_view previous) const;

  static auto json_members() {
    using base::json::Member;
    using P = Policy;
    return std::tuple{Member("warning_percent", &P::warning_percent),
                      Member("critical_percent", &P::critical_percent),
                      Member("hysteresis_percent", &P::hysteresis_percent),
                      Member("warning_bytes", &P::warning_bytes),
                      Member("critical_bytes", &P::critical_bytes),
                      Member("hysteresis_bytes", &P::hysteresis_bytes)};
  }
  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace torvex::storagewatch
