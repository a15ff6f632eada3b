// Giving every entry of the repositories tree back to the tree root's
// owner: the repository worker's account.
#pragma once

#include <functional>
#include <string>

namespace torvex::serverinstall::updater {

// Corrections reported one by one before the summary.
inline constexpr int kRepositoryOwnershipReportLimit = 20;

// Test seam: called with a directory's path after it was inspected (and
// re-owned) and before it is entered.
inline std::function<void(const std::string&)> repositoryWalkHook;

}  // namespace torvex::serverinstall::updater
