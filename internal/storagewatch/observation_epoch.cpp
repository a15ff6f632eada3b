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
  durable::ReplaceOptions options;
  options.temp_prefix = ".observation-pending-";
  options.temp_suffix = "";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  options.prepare = [&dir](int fd) { return preservePolicyOwner(fd, dir); };
  return durable::ReplaceFile(dir + "/" + kObservationEpochFile, base::HexEncode(*random), options);
}

}  // namespace torvex::storagewatch
