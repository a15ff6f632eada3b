// The sweep of recovery capabilities whose grace has ended.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace torvex::servertool {

// For each manifest below <results_root>/recovery-manifests whose grace has
// ended at `now`: its key, then the manifest, are removed. The ids removed,
// in listing order, and the first error (which ends the sweep).
std::pair<std::vector<std::string>, base::Error> reapRecoveryCapabilities(
    const std::string& results_root, base::Time now);

}  // namespace torvex::servertool
