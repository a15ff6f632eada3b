/*
 * Lets one holder at a time change the service working copy, and puts the copy back in order both
 * before a change and after one that failed.
 */
#include "pkg/activation/service_wc_guard.hpp"

#include <chrono>

#include "base/path.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_wc_reconcile.hpp"

namespace torvex::activation {

namespace {

constexpr auto kRepairTimeout = std::chrono::seconds(30);

}  // namespace

base::Error withServiceWorkingCopyLock(const base::Context& ctx, const std::string& root,
                                       const std::string& svn, const std::string& working_copy,
                                       const std::function<base::Error()>& function) {
  const std::string lock_path = base::JoinPath(root, ".service-wc.lock");
  return repoworker::WithFileLockContext(ctx, lock_path, [&]() -> base::Error {
    // When this reconcile fails, the change is never started and no second repair is tried.
    if (base::Error err = repoworker::ReconcileServiceWorkingCopy(ctx, svn, working_copy)) {
      return err;
    }
    base::Error step_err = function();
    if (!step_err) return {};
    // No half-made change may survive for the next holder, even when the
    // caller's context has already ended.
    auto [repair_ctx, cancel] = base::WithTimeout(base::Background(), kRepairTimeout);
    // Still inside the locked callback: run after the lock was released, the repair could collide
    // with the next holder's change.
    base::Error repair_err = repoworker::ReconcileServiceWorkingCopy(repair_ctx, svn, working_copy);
    cancel();
    return base::Error::Join({step_err, repair_err});
  });
}

}  // namespace torvex::activation
