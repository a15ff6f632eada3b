// What the repository backend hands to its side effects, and the
// interfaces through which the worker reaches the backend.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace torvex::repoworker {

// The side effects a backend drives, in the order it uses them.
class Effects {
 public:
  virtual ~Effects() = default;
  virtual base::Error CreateFSFS(const base::Context& ctx, const std::string& repo_id,
                                 const std::string& operation_id) const = 0;
  virtual base::Error PublishAuthority(const base::Context& ctx, const std::string& repo_id,
                                       const std::string& realm_id, const std::string& name,
                                       const std::string& url,
                                       const std::string& purpose) const = 0;
  virtual base::Error RollbackCreate(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& realm_id) const = 0;
  virtual base::Error AuthorizeDelete(const base::Context& ctx, const std::string& repo_id,
                                      const std::string& realm_id) const = 0;
  virtual base::Error PrepareDelete(const base::Context& ctx, const std::string& repo_id,
                                    const std::string& operation_id) const = 0;
  virtual base::Error RestoreDelete(const base::Context& ctx, const std::string& repo_id,
                                    const std::string& operation_id) const = 0;
  virtual base::Error WithdrawAuthority(const base::Context& ctx, const std::string& repo_id,
                                        const std::string& realm_id) const = 0;
  // The time until which the deletion archive is kept.
  virtual base::Result<base::Time> ArchiveAndDeleteFSFS(const base::Context& ctx,
                                                        const std::string& repo_id,
                                                        const std::string& operation_id) const = 0;
};

// Effects that mark a new repository with its realm's storage quota.
class RealmQuotaEffects {
 public:
  virtual ~RealmQuotaEffects() = default;
  virtual base::Error MarkRealmQuota(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& realm_id) const = 0;
};

// Effects that test, before a deletion blocks commits, that the deleting
// operation may take the repository.
class DeleteOwnershipChecker {
 public:
  virtual ~DeleteOwnershipChecker() = default;
  virtual base::Error CheckDeleteOwnership(const std::string& repo_id,
                                           const std::string& operation_id) const = 0;
};

// The cleanup of a creation that never finished, as the operator's prune
// reaches it: the effects remove the repository, the authority withdraws
// its record.
class AbandonedCreateEffects {
 public:
  virtual ~AbandonedCreateEffects() = default;
  virtual base::Error PruneAbandonedCreate(const base::Context& ctx, const std::string& repo_id,
                                           const std::string& realm_id,
                                           const std::string& operation_id) const = 0;
};

class AbandonedAuthority {
 public:
  virtual ~AbandonedAuthority() = default;
  virtual base::Error PruneAbandoned(const base::Context& ctx, const std::string& repo_id,
                                     const std::string& realm_id) const = 0;
};

// A created repository.
struct Repository {
  std::string RepoID;
  std::string URL;
};

// What a finished deletion leaves for recovery.
struct DeletionReceipt {
  std::string OperationID;
  std::string RealmID;
  std::string RepoID;
  base::Time RetainUntil;
};

// The backend as the worker holds it.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<Repository> Create(const base::Context& ctx,
                                          const std::string& operation_id,
                                          const std::string& realm_id,
                                          const std::string& name) = 0;
  virtual base::Result<base::Time> Delete(const base::Context& ctx,
                                          const std::string& operation_id,
                                          const std::string& realm_id,
                                          const std::string& repo_id) = 0;
};

// A backend that creates repositories with a purpose.
class purposeCreator {
 public:
  virtual ~purposeCreator() = default;
  virtual base::Result<Repository> CreateWithPurpose(const base::Context& ctx,
                                                     const std::string& operation_id,
                                                     const std::string& realm_id,
                                                     const std::string& name,
                                                     const std::string& purpose) = 0;
};

// A backend that re-projects upload shelf repositories under their parents
// in the client views.
class uploadProjectionRefresher {
 public:
  virtual ~uploadProjectionRefresher() = default;
  virtual base::Error RefreshUploadProjection(const base::Context& ctx) = 0;
};

// Marks a repository active once its initial commit is in.
class Activator {
 public:
  virtual ~Activator() = default;
  virtual base::Error Activate(const base::Context& ctx, const std::string& repo_id,
                               const std::string& realm_id) const = 0;
};

}  // namespace torvex::repoworker
