// The side effects of the repository backend on a real server: the FSFS
// repository with its access configuration, lock guard and quota hooks,
// and the service-repository half of creation, activation and withdrawal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/publisher_authority.hpp"

namespace torvex::repoworker {

// "repository deletion is unavailable": the deletion side is not on this
// server yet.
extern const base::Error ErrDeletionUnavailable;

// Effects that can bring the upload projection in line.
class UploadProjectionRefresher {
 public:
  virtual ~UploadProjectionRefresher() = default;
  virtual base::Error RefreshUploadProjection(const base::Context& ctx) const = 0;
};

class ServerEffects : public Effects,
                      public RealmQuotaEffects,
                      public Activator,
                      public UploadProjectionRefresher {
 public:
  std::string SVNAdmin;
  std::string SVNLook;
  std::string RepositoriesRoot;
  std::string LockGuardExecutable;
  std::string DataAuthzFile;
  std::string DeletionArchiveRoot;
  std::int64_t DeletionRetentionDays = 0;
  std::int64_t RealmQuotaBytes = 0;
  std::shared_ptr<const AuthorityPublisher> Authority;
  std::function<base::Time()> Now;

  // Creates <RepositoriesRoot>/<repo_id> through the staging directory
  // .creating-<operation_id>, or finishes an interrupted creation.
  base::Error CreateFSFS(const base::Context& ctx, const std::string& repo_id,
                         const std::string& operation_id) const override;
  base::Error PublishAuthority(const base::Context& ctx, const std::string& repo_id,
                               const std::string& realm_id, const std::string& name,
                               const std::string& url, const std::string& purpose) const override;
  // Withdraws the authority and removes the repository tree.
  base::Error RollbackCreate(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const override;
  base::Error AuthorizeDelete(const base::Context& ctx, const std::string& repo_id,
                              const std::string& realm_id) const override;
  base::Error WithdrawAuthority(const base::Context& ctx, const std::string& repo_id,
                                const std::string& realm_id) const override;
  // ErrDeletionUnavailable for now.
  base::Error PrepareDelete(const base::Context& ctx, const std::string& repo_id,
                            const std::string& operation_id) const override;
  base::Error RestoreDelete(const base::Context& ctx, const std::string& repo_id,
                            const std::string& operation_id) const override;
  base::Result<base::Time> ArchiveAndDeleteFSFS(const base::Context& ctx,
                                                const std::string& repo_id,
                                                const std::string& operation_id) const override;

  base::Error MarkRealmQuota(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const override;
  base::Error Activate(const base::Context& ctx, const std::string& repo_id,
                       const std::string& realm_id) const override;

  // The authority's committed grant rebuild ("upload authority rebuild
  // unavailable" when it has none).
  base::Error RefreshUploadProjection(const base::Context& ctx) const override;
};

// The four lines of a new repository's conf/svnserve.conf.
std::string svnserveConf(const std::string& data_authz_file);

}  // namespace torvex::repoworker
