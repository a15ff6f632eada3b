/*
 * Replaces the epoch file with 32 fresh random bytes in hexadecimal, which changes the stamp
 * Gate::ObservationStamp hashes from it. The replacement takes its owner from the observation
 * directory.
 */
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "internal/durable/replace.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"

namespace torvex::storagewatch {

base::Error Gate::advanceObservationEpoch() const {
  base::Result<std::string> random = base::RandomBytes(32);
  if (!random) return random.error();
  const std::string dir = observation_directory();
  return durable::ReplaceFile(dir + "/" + kObservationEpochFile, base::HexEncode(*random),
                              ownedReplaceOptions(".observation-pending-", dir));
}

}  // namespace torvex::storagewatch
