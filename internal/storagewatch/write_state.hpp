// Whether writes are possible on a set of devices, judged from the last
// capacity observation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/capacity_state.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kWriteStateUnknown = "unknown";

struct WriteStateAnswer {
  std::string_view state = kWriteStateUnknown;  // "available", "blocked" or "unknown"
  base::Time measured_at;                      // zero when unknown
  base::Duration remaining{0};                 // validity left at `now`
  friend bool operator==(const WriteStateAnswer&, const WriteStateAnswer&) = default;
};

// "unknown" without an observation (`observation` may be null), with an
// invalid or expired one, for an empty device list and when a device was
// not observed; else "blocked" when any device is, otherwise "available".
WriteStateAnswer WriteState(const Observation* observation,
                            const std::vector<std::uint64_t>& devices, base::Time now);

}  // namespace torvex::storagewatch
