// The rules every list of write holds obeys, wherever one is read or made.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "internal/storagewatch/capacity_state.hpp"

namespace torvex::storagewatch {

// At most 128 holds ("too many capacity write holds"), each with a time and
// no device twice ("invalid capacity write hold").
base::Error checkWriteHolds(const std::vector<WriteHold>& holds);

// Adds a hold since the observation's time for each device it marks blocked
// that has none.
void holdBlockedDevices(std::vector<WriteHold>& holds, const Observation& observation);

}  // namespace torvex::storagewatch
