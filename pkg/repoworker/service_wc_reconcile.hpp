// Bringing the service working copy back to a clean copy of the service
// repository's head.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

// After checking that the working copy belongs to the effective user (a copy
// owned by anyone else is refused before any svn command runs), runs svn
// cleanup, revert -R, cleanup --remove-unversioned --remove-ignored and
// update, each bounded by `ctx`, stopping at the first failure: every
// uncommitted change and every unversioned or ignored file is gone. The
// caller holds the service working copy lock.
base::Error ReconcileServiceWorkingCopy(const base::Context& ctx, const std::string& svn,
                                        const std::string& working_copy);

// The ownership check alone: `path` itself (a symbolic link is not followed)
// must belong to the effective user id, or to `uid`.
base::Error verifyServiceWorkingCopyOwner(const std::string& path);
base::Error verifyServiceWorkingCopyOwnerForUID(const std::string& path, uid_t uid);

}  // namespace torvex::repoworker
