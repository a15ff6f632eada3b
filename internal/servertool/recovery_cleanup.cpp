/*
 * Works through one results root with a single `now`, taking the expired manifests as its work
 * list. An id is reported only after both its key and its manifest are gone.
 */
#include "internal/servertool/recovery_cleanup.hpp"

#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace torvex::servertool {

std::pair<std::vector<std::string>, base::Error> reapRecoveryCapabilities(
    const std::string& results_root, base::Time now) {
  const repoworker::RecoveryManifestStore manifests{results_root + "/recovery-manifests"};
  const repoworker::RecoveryKeyStore keys{results_root + "/recovery-keys"};
  std::vector<std::string> removed;
  base::Result<std::vector<std::string>> expired = manifests.Expired(now);
  if (!expired) return {removed, expired.error()};
  for (const std::string& id : *expired) {
    // The manifest goes last because it is what lists the id: if this removal fails, a later sweep
    // still finds it.
    if (base::Error err = keys.Remove(id)) return {removed, err};
    if (base::Error err = manifests.RemoveExpired(id, now)) return {removed, err};
    removed.push_back(id);
  }
  return {removed, {}};
}

}  // namespace torvex::servertool
