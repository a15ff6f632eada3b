// Space budgets of public download storage grouped by file system, and the
// check that a download root lies on persistent storage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::publicshares::storage {

struct Budget {
  std::string Path;  // absolute
  std::int64_t Required = 0;
};

struct VolumeBudget {
  std::string Device;  // "dev:<number>"
  std::vector<std::string> Paths;
  std::int64_t Available = 0;  // the smallest free space seen
  std::int64_t Required = 0;
  std::int64_t Reserve = kSpaceReserve;
};

// The device text and free bytes of the file system holding `path`.
struct CapacityObservation {
  std::string device;
  std::int64_t available = 0;
};
using capacityProbe = std::function<base::Result<CapacityObservation>(const std::string& path)>;
base::Result<CapacityObservation> probeCapacity(const std::string& path);

// The budgets summed per file system (sorted by device, paths sorted).
base::Result<std::vector<VolumeBudget>> InspectBudgets(const std::vector<Budget>& budgets);
base::Result<std::vector<VolumeBudget>> inspectBudgets(const std::vector<Budget>& budgets,
                                                       const capacityProbe& probe);

// The nearest existing ancestor of `path` (a directory, links resolved) and
// `path` as it will resolve below it.
struct BudgetPath {
  std::string ancestor;
  std::string resolved;
};
base::Result<BudgetPath> budgetPath(const std::string& path);

// Refuses a root that is, or resolves into, /tmp or /var/tmp.
base::Error PersistentRoot(const std::string& path);

}  // namespace torvex::publicshares::storage
