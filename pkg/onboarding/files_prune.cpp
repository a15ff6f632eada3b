// Deleting the bundles of demo realms that ended more than a retention ago.
#include <unistd.h>

#include <cerrno>

#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"

namespace torvex::onboarding {

namespace {

// When a demo bundle's realm ended: its activation plus the realm's life
// time, or, never activated, the end of the operation.
base::Time DemoEnd(const Operation& op, base::Duration realm_ttl) {
  if (op.ActivatedAt) return op.ActivatedAt->add(realm_ttl);
  return op.ExpiresAt;
}

}  // namespace

base::Result<int> Files::PruneDemoRecords(base::Duration realm_ttl,
                                          base::Duration retention) const {
  if (realm_ttl < base::Duration(1) || retention < base::Duration(1)) {
    return base::Fail(base::Error::New("demo record pruning needs a realm TTL and a retention"));
  }
  const FilesInternal self(*this);
  int count = 0;
  base::Error err = self.withLock([&]() -> base::Error {
    if (base::Error e = self.recoverClaimsLocked()) return e;
    const std::string operations = self.dir(kOperationsDir);
    base::Result<std::vector<std::string>> names = listJSONNames(operations);
    if (!names) return names.error();
    const base::Time now = self.now();
    for (const std::string& name : *names) {
      if (name.starts_with(kClaimPrefix)) continue;
      const std::string path = operations + "/" + name;
      base::Result<Bundle> bundle = self.readBundlePathLocked(path);
      if (!bundle) {
        if (bundle.error().is(ErrNotFound)) continue;
        return bundle.error();
      }
      if (!bundle->DemoOrigin) continue;
      const base::Time end = DemoEnd(bundle->Operation, realm_ttl);
      if (end.is_zero() || now.sub(end) < retention) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::SystemError("remove " + path, errno);
      }
      ++count;
    }
    if (count > 0) return syncDirectory(operations);
    return {};
  });
  if (err) return base::Fail(err);
  return count;
}

}  // namespace torvex::onboarding
