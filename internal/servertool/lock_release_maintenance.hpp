// The lock release sweep over a server's stored requests, run at the start
// of every repository-control request and by the maintenance command.
#pragma once

#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/repoworker/lock_authority.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// The lock authority of the configuration: svnadmin on the repositories
// root, holder realms confirmed against the service working copy.
std::shared_ptr<const repoworker::LockReleaseAuthority> lockReleaseAuthority(
    const serverconfig::Config& config);

// One sweep of <results_root>/lock-release-requests against the live locks,
// projecting through the service working copy. Returns the number of
// requests removed and the failures, one line each.
std::pair<int, base::Error> sweepLockReleases(const base::Context& ctx,
                                              const serverconfig::Config& config);

}  // namespace torvex::servertool
