/*
 * Checks that a set of thresholds is consistent and grades a sample against it. The level the
 * sample had before feeds into the next one, so a value hovering around a threshold doesn't flip
 * the level back and forth.
 */
#include "internal/storagewatch/policy.hpp"

#include <cmath>
#include <limits>

namespace torvex::storagewatch {

base::Error Policy::Validate() const {
  const bool valid = !std::isnan(warning_percent) && !std::isnan(critical_percent) &&
                     !std::isnan(hysteresis_percent) && critical_percent > 0 &&
                     warning_percent > critical_percent && hysteresis_percent > 0 &&
                     warning_percent + hysteresis_percent < 100 && critical_bytes > 0 &&
                     critical_bytes < warning_bytes && hysteresis_bytes > 0 &&
                     warning_bytes <= std::numeric_limits<std::uint64_t>::max() - hysteresis_bytes;
  if (!valid) return base::Error::New("invalid capacity thresholds");
  return {};
}

std::string Policy::level(const Sample& sample, std::string_view previous) const {
  const double free_pct =
      static_cast<double>(sample.Available) / static_cast<double>(sample.Total) * 100;
  const bool inodes = sample.Files > 0;
  const double inode_pct =
      inodes ? static_cast<double>(sample.FreeFiles) / static_cast<double>(sample.Files) * 100 : 0;
  // Below `bytes` free bytes or below `percent` of the space or the inodes.
  auto below = [&](std::uint64_t bytes, double percent) {
    return sample.Available < bytes || free_pct < percent || (inodes && inode_pct < percent);
  };
  // The order decides the result. With the defaults and ample bytes and inodes, 6% free space
  // stays "error" after "error" (below 5 + 2) but is "warning" after "".
  if (below(critical_bytes, critical_percent)) return std::string(kLevelError);
  if (previous == kLevelError &&
      below(critical_bytes + hysteresis_bytes, critical_percent + hysteresis_percent)) {
    return std::string(kLevelError);
  }
  if (below(warning_bytes, warning_percent)) return std::string(kLevelWarning);
  // Any earlier level counts, so "error" steps down through "warning": 16% free after "error" is
  // still below 15 + 2.
  if (!previous.empty() &&
      below(warning_bytes + hysteresis_bytes, warning_percent + hysteresis_percent)) {
    return std::string(kLevelWarning);
  }
  return "";
}

}  // namespace torvex::storagewatch
