/*
 * Builds everything one sweep of stored lock release requests needs from the server configuration
 * and runs it. The store, publisher and authority are made anew on each call, so nothing carries
 * over between sweeps. One service working copy path feeds the publisher, its runner and the
 * holder realm check, so all three refer to the same checkout.
 */
#include "internal/servertool/lock_release_maintenance.hpp"

#include "base/path.hpp"
#include "pkg/repoworker/lock_holder_realm.hpp"
#include "pkg/repoworker/lock_release_store.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"

namespace torvex::servertool {

std::shared_ptr<const repoworker::LockReleaseAuthority> lockReleaseAuthority(
    const serverconfig::Config& config) {
  auto svnadmin = std::make_shared<repoworker::SVNAdminLockAuthority>();
  svnadmin->SVNAdmin = config.Repositories.SVNAdminBinary;
  svnadmin->RepositoriesRoot = config.Repositories.Root;
  return std::make_shared<const repoworker::HolderRealmCheckedAuthority>(
      std::move(svnadmin), config.Activation.ServiceWorkingCopy);
}

std::pair<int, base::Error> sweepLockReleases(const base::Context& ctx,
                                              const serverconfig::Config& config) {
  repoworker::FileLockReleaseStore store;
  store.Root = base::JoinPath(config.Repositories.ResultsRoot, "lock-release-requests");
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = config.Activation.ServiceWorkingCopy;
  publisher.Runner = std::make_shared<const repoworker::SVNPublishRunner>(
      config.Activation.SVNBinary, config.Activation.ServiceWorkingCopy);
  const std::shared_ptr<const repoworker::LockReleaseAuthority> authority =
      lockReleaseAuthority(config);
  // Sweep gets a bare pointer, so the local shared_ptr has to keep the authority alive until the
  // call returns.
  return store.Sweep(ctx, authority.get(), publisher);
}

}  // namespace torvex::servertool
