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
    const base::Time now = self.now();
    base::Error walked = self.eachBundleLocked(
        [&](const std::string& path, Bundle& bundle) -> base::Error {
          if (!bundle.DemoOrigin) return {};
          const base::Time end = DemoEnd(bundle.Operation, realm_ttl);
          if (end.is_zero() || now.sub(end) < retention) return {};
          if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return base::SystemError("remove " + path, errno);
          }
          ++count;
          return {};
        },
        true);
    if (walked) return walked;
    if (count > 0) return syncDirectory(self.dir(kOperationsDir));
    return {};
  });
  if (err) return base::Fail(err);
  return count;
}

}  // namespace torvex::onboarding
