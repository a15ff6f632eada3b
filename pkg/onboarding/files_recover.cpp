// The maintenance pass over the store: interrupted claims finished, then
// operations past their expiry closed.
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

// Both passes must succeed; if finishing the claims fails, no operation is expired.
base::Error Files::Recover() const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAdmission()) return err;
  if (base::Error err = self.withLock([&] { return self.recoverClaimsLocked(); })) {
    return base::Wrapf(err, "recover onboarding claims: {}");
  }
  // The lock is released between the passes, so another holder may change bundles before this one
  // walks them.
  if (base::Error err = self.withLock([&] { return expireOperationsLocked(); })) {
    return base::Wrapf(err, "expire onboarding operations: {}");
  }
  return {};
}

base::Error Files::expireOperationsLocked() const {
  const FilesInternal self(*this);
  const base::Time now = self.now();
  return self.eachBundleLocked(
      [&](const std::string& path, Bundle& bundle) -> base::Error {
        // At ExpiresAt itself the operation is already over. Final states are skipped, so a
        // repeated run does not rewrite them.
        if (now < bundle.Operation.ExpiresAt || is_final_state(bundle.Operation.State)) return {};
        // Without a step taken there is nothing to save.
        if (!advance(bundle, Step::kExpiryPass, now)) return {};
        return atomicWriteJSON(path, bundle);
      },
      false);
}

}  // namespace torvex::onboarding
