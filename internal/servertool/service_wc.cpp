#include "internal/servertool/service_wc.hpp"

#include <chrono>

#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_wc_reconcile.hpp"

namespace torvex::servertool {

namespace {

constexpr auto kRepairTimeout = std::chrono::seconds(30);

}  // namespace

base::Error withServiceWorkingCopy(const base::Context& ctx,
                                   const std::function<base::Error()>& operation,
                                   ServiceWorkingCopyConfig config) {
  const std::string lock_path = config.Root + "/.service-wc.lock";
  return repoworker::WithFileLockContext(ctx, lock_path, [&]() -> base::Error {
    if (base::Error err = repoworker::ReconcileServiceWorkingCopy(ctx, config.SVNBinary,
                                                                  config.ServiceWorkingCopy)) {
      return err;
    }
    base::Error op_err = operation();
    if (!op_err) return {};
    // No half-made change may survive for the next holder, even when the
    // caller's context has already ended.
    auto [repair_ctx, cancel] = base::WithTimeout(base::Background(), kRepairTimeout);
    base::Error repair_err = repoworker::ReconcileServiceWorkingCopy(repair_ctx, config.SVNBinary,
                                                                     config.ServiceWorkingCopy);
    cancel();
    return base::Error::Join({op_err, repair_err});
  });
}

}  // namespace torvex::servertool
