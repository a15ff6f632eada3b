// The maintenance pass over the store: interrupted claims finished, then
// operations past their expiry closed.
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

base::Error Files::Recover() const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAdmission()) return err;
  if (base::Error err = self.withLock([&] { return self.recoverClaimsLocked(); })) {
    return base::Wrapf(err, "recover onboarding claims: {}");
  }
  if (base::Error err = self.withLock([&] { return expireOperationsLocked(); })) {
    return base::Wrapf(err, "expire onboarding operations: {}");
  }
  return {};
}

base::Error Files::expireOperationsLocked() const {
  const FilesInternal self(*this);
  const std::string operations = self.dir(kOperationsDir);
  base::Result<std::vector<std::string>> names = listJSONNames(operations);
  if (!names) return names.error();
  const base::Time now = self.now();
  for (const std::string& name : *names) {
    if (name.starts_with(kClaimPrefix)) continue;
    const std::string path = operations + "/" + name;
    base::Result<Bundle> bundle = self.readBundlePathLocked(path);
    if (!bundle) return bundle.error();
    if (now < bundle->Operation.ExpiresAt || is_final_state(bundle->Operation.State)) continue;
    if (!advance(*bundle, Step::kExpiryPass, now)) continue;
    if (base::Error err = atomicWriteJSON(path, *bundle)) return err;
  }
  return {};
}

}  // namespace torvex::onboarding
