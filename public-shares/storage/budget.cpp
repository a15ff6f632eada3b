/*
 * Works out how much space a set of storage paths needs on each file system, and whether a
 * download root is persistent. Paths need not exist yet: both parts climb to an existing ancestor,
 * resolve its links and put the missing tail back on. InspectBudgets passes the real probe to
 * inspectBudgets, which validates, locates, measures and sums each budget in turn and gives up at
 * the first error.
 */
#include "public-shares/storage/budget.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/path.hpp"
#include "public-shares/storage/space.hpp"

namespace torvex::publicshares::storage {
namespace {

base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Fail(base::SystemError("realpath " + path, errno));
  }
  return std::string(buf);
}

bool Temporary(const std::string& p) {
  // The slash that ends each prefix keeps siblings apart: "/var/tmp/x" matches, "/var/tmpx" does
  // not.
  return p == "/tmp" || p == "/var/tmp" || p.starts_with("/tmp/") || p.starts_with("/var/tmp/");
}

}  // namespace

base::Result<CapacityObservation> probeCapacity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  base::Result<std::int64_t> available = Available(path);
  if (!available) return base::Fail(available.error());
  // The device number serves as the grouping key, so paths on the same device share one budget.
  return CapacityObservation{"dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev)),
                             *available};
}

// Climbs one component per round and collects the missing names in suffix. With only /data
// present, /data/a/b goes to suffix "b", then "a/b", and ends with ancestor /data and resolved
// /data/a/b.
base::Result<BudgetPath> budgetPath(const std::string& path) {
  std::string probe = base::CleanPath(path);
  std::string suffix;
  while (true) {
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return base::Fail(base::Errorf("storage ancestor is not a directory: {}", probe));
      }
      base::Result<std::string> ancestor = RealPath(probe);
      if (!ancestor) return base::Fail(ancestor.error());
      return BudgetPath{*ancestor, suffix.empty() ? *ancestor : base::JoinPath(*ancestor, suffix)};
    }
    const int e = errno;
    if (e != ENOENT) return base::Fail(base::SystemError("stat " + probe, e));
    struct stat lst {};
    // stat found nothing but lstat finds an entry: a link whose target is missing. Climbing past
    // it would measure the link's parent, though the data would go wherever the link points.
    if (::lstat(probe.c_str(), &lst) == 0) {
      return base::Fail(base::Errorf("unresolved storage path: {}", probe));
    }
    const std::string parent = base::DirPath(probe);
    // The top directory is its own parent; without this stop the loop would not end.
    if (parent == probe) return base::Fail(base::SystemError("stat " + probe, e));
    const std::string last = base::BasePath(probe);
    suffix = suffix.empty() ? last : base::JoinPath(last, suffix);
    probe = parent;
  }
}

base::Result<std::vector<VolumeBudget>> inspectBudgets(const std::vector<Budget>& budgets,
                                                       const capacityProbe& probe) {
  std::map<std::string, VolumeBudget> volumes;
  for (const Budget& b : budgets) {
    if (b.Path.empty() || b.Path.front() != '/' || b.Required < 0) {
      return base::Fail(base::Errorf("storage budget needs an absolute path and nonnegative size"));
    }
    base::Result<BudgetPath> where = budgetPath(b.Path);
    if (!where) return base::Fail(where.error());
    // The ancestor is probed, not b.Path, which may not exist yet.
    base::Result<CapacityObservation> seen = probe(where->ancestor);
    if (!seen) return base::Fail(base::Wrapf(seen.error(), "inspect storage {}: {}", b.Path));
    if (seen->device.empty() || seen->available < 0) {
      return base::Fail(base::Errorf("invalid filesystem capacity observation"));
    }
    auto [it, fresh] = volumes.try_emplace(seen->device);
    VolumeBudget& v = it->second;
    if (fresh) {
      v.Device = seen->device;
      v.Available = seen->available;
    } else {
      // Observations of one device can differ between probes; keeping the smallest avoids
      // promising space that a later probe no longer saw.
      v.Available = std::min(v.Available, seen->available);
    }
    // Tested by subtraction before the sum is made, since signed overflow is undefined. Both
    // amounts are nonnegative, so the subtraction itself cannot overflow.
    if (b.Required > std::numeric_limits<std::int64_t>::max() - v.Required) {
      return base::Fail(base::Errorf("storage budget overflow"));
    }
    v.Required += b.Required;
    v.Paths.push_back(where->resolved);
  }
  std::vector<VolumeBudget> out;
  // The map yields devices in text order, so "dev:10" comes before "dev:2".
  for (auto& [device, v] : volumes) {
    std::sort(v.Paths.begin(), v.Paths.end());
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<VolumeBudget>> InspectBudgets(const std::vector<Budget>& budgets) {
  return inspectBudgets(budgets, probeCapacity);
}

base::Error PersistentRoot(const std::string& path) {
  const std::string clean = base::CleanPath(path);
  // The cleaned form is compared with "/" so that a path such as "/x/.." is refused too.
  if (path.empty() || path.front() != '/' || clean == "/") {
    return base::Errorf("public download root must be an absolute dedicated directory");
  }
  std::string probe = clean;
  std::string suffix;
  while (true) {
    struct stat st {};
    // lstat stops at a link even when its target is missing. RealPath then fails on that link, so
    // it is reported and not skipped as a missing name.
    if (::lstat(probe.c_str(), &st) == 0) break;
    const int e = errno;
    const std::string parent = base::DirPath(probe);
    if (e != ENOENT || parent == probe) return base::SystemError("lstat " + probe, e);
    const std::string last = base::BasePath(probe);
    suffix = suffix.empty() ? last : base::JoinPath(last, suffix);
    probe = parent;
  }
  base::Result<std::string> real = RealPath(probe);
  if (!real) return real.error();
  const std::string resolved = suffix.empty() ? *real : base::JoinPath(*real, suffix);
  // Both spellings count: the cleaned one catches /tmp even where that is itself a link to another
  // place, the resolved one catches a link elsewhere that leads into /tmp.
  if (Temporary(clean) || Temporary(resolved)) {
    return base::Errorf(
        "public download root {} resolves into temporary storage; select a persistent volume", path);
  }
  return {};
}

}  // namespace torvex::publicshares::storage
