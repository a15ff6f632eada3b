/*
 * Hands the operation to the activation package's working copy lock, spreading the settings record
 * over that function's separate arguments and returning its error unchanged.
 */
#include "internal/servertool/service_wc.hpp"

#include "pkg/activation/service_wc_guard.hpp"

namespace torvex::servertool {

base::Error withServiceWorkingCopy(const base::Context& ctx,
                                   const std::function<base::Error()>& operation,
                                   ServiceWorkingCopyConfig config) {
  return activation::withServiceWorkingCopyLock(ctx, config.Root, config.SVNBinary,
                                                config.ServiceWorkingCopy, operation);
}

}  // namespace torvex::servertool
