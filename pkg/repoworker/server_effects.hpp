// The side effects of the repository backend on a real server: the FSFS
// repository with its access configuration, lock guard and quota hooks,
// and the service-repository half of creation, activation and withdrawal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/deletion_commands.hpp"
#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/publisher_authority.hpp"

namespace torvex::repoworker {

// Effects that can bring the upload projection in line.
class UploadProjectionRefresher {
 public:
  virtual ~UploadProjectionRefresher() = default;
  virtual base::Error RefreshUploadProjection(const base::Context& ctx) const = 0;
};

class ServerEffects : public Effects,
                      public RealmQuotaEffects,
                      public DeleteOwnershipChecker,
                      public Activator,
                      public UploadProjectionRefresher,
                      public AbandonedCreateEffects {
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
  // Told of each durable step of a deletion's hook and archive work as it
  // completes; tests stop the process there.
  std::function<void(std::string_view step)> HookStep;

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
  // Every entry of the repository must belong to this process's user.
  base::Error CheckDeleteOwnership(const std::string& repo_id,
                                   const std::string& operation_id) const override;
  // Replaces pre-commit with a block naming the operation; the previous hook
  // stays under a second name until RestoreDelete puts it back. pre-commit
  // is never absent on the way.
  base::Error PrepareDelete(const base::Context& ctx, const std::string& repo_id,
                            const std::string& operation_id) const override;
  base::Error RestoreDelete(const base::Context& ctx, const std::string& repo_id,
                            const std::string& operation_id) const override;
  // Dumps the frozen repository into the deletion archive, proves the dump
  // loads and verifies, records digest and retention, then removes the tree;
  // the time until which the archive is kept.
  base::Result<base::Time> ArchiveAndDeleteFSFS(const base::Context& ctx,
                                                const std::string& repo_id,
                                                const std::string& operation_id) const override;
  base::Result<base::Time> archiveAndDeleteFSFS(const base::Context& ctx,
                                                const std::string& repo_id,
                                                const std::string& operation_id,
                                                const deletionSpaceCheck& check) const;
  base::Error createDump(const base::Context& ctx, const std::string& repo,
                         const std::string& dump_path, const std::string& operation_id,
                         const deletionSpaceCheck& check) const;
  base::Error verifyDump(const base::Context& ctx, const std::string& dump_path,
                         const std::string& operation_id, const deletionSpaceCheck& check) const;
  // <RepositoriesRoot>/<repo_id>, both ids UUIDs.
  base::Result<std::string> deleteRepoPath(const std::string& repo_id,
                                           const std::string& operation_id) const;

  base::Error MarkRealmQuota(const base::Context& ctx, const std::string& repo_id,
                             const std::string& realm_id) const override;
  base::Error Activate(const base::Context& ctx, const std::string& repo_id,
                       const std::string& realm_id) const override;

  // Blocks commits, verifies the repository is still empty (a commit
  // restores the hook and refuses), withdraws the authority and removes
  // the tree.
  base::Error PruneAbandonedCreate(const base::Context& ctx, const std::string& repo_id,
                                   const std::string& realm_id,
                                   const std::string& operation_id) const override;

  // The authority's committed grant rebuild ("upload authority rebuild
  // unavailable" when it has none).
  base::Error RefreshUploadProjection(const base::Context& ctx) const override;

 private:
  // The deletion clock in UTC.
  [[nodiscard]] base::Time deletionNow() const;
};

// The four lines of a new repository's conf/svnserve.conf.
std::string svnserveConf(const std::string& data_authz_file);

}  // namespace torvex::repoworker
