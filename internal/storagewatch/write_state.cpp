/*
 * Answers for a group of devices from one observation and works out how long that answer still
 * holds. The devices are judged together, so a missing one makes the answer unknown even after a
 * blocked one was seen.
 */
#include "internal/storagewatch/write_state.hpp"

#include <algorithm>

namespace torvex::storagewatch {

WriteStateAnswer WriteState(const Observation* observation,
                            const std::vector<std::uint64_t>& devices, base::Time now) {
  if (observation == nullptr || observation->validate() || devices.empty() ||
      !observation->fresh(now)) {
    return {};
  }
  bool blocked = false;
  for (std::uint64_t device : devices) {
    auto it = std::find_if(observation->devices.begin(), observation->devices.end(),
                           [&](const DeviceWriteState& d) { return d.device == device; });
    if (it == observation->devices.end()) return {};
    blocked = blocked || it->state == kDeviceBlocked;
  }
  // Measured at 1000 and asked at 1010, a TTL of 180 s leaves 170 s.
  const base::Time until = observation->measured_at.add(ObservationTTL);
  return {blocked ? kDeviceBlocked : kDeviceAvailable, observation->measured_at, until.sub(now)};
}

}  // namespace torvex::storagewatch
