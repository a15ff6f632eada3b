// Capacity levels as incidents of an alert snapshot, one per file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/measure.hpp"
#include "internal/storagewatch/policy.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kCapacityKeyPrefix = "capacity.fs.";

// "capacity.fs." and the device number in lower-case hexadecimal.
std::string CapacityIncidentKey(std::uint64_t device);

// The snapshot after the volumes' levels: an incident is raised, changed or
// resolved where a volume's level moved, and active capacity incidents of
// devices no longer measured are resolved.
base::Result<alertchannel::Snapshot::Changed> Apply(
    const alertchannel::Snapshot& snapshot, std::string_view realm_id,
    const std::vector<Volume>& volumes, const Policy& policy, base::Time now,
    const base::RandomSource& random = base::RandomBytes);

}  // namespace torvex::storagewatch
