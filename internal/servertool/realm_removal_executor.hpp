// The realm removal executor: drives a confirmed removal record through its
// steps (fence, owned repositories deleted, recovery manifest, grants
// withdrawn, clients revoked), each step safe to run again, so that calling
// Execute with the stored record finishes a removal that stopped anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/realm_removal.hpp"

namespace torvex::servertool {

// The repository backend's Delete: (context, deletion operation id, realm
// id, repository id) → retain-until time. A repeat under the same deletion
// operation continues from its recorded stage.
using realmRemovalBackend = repoworker::Backend;

class realmRemovalRecoveryPublisher {
 public:
  virtual ~realmRemovalRecoveryPublisher() = default;
  [[nodiscard]] virtual base::Error Prepare(const repoworker::RealmRemovalRecord& record) const = 0;
};

class realmRemovalGrantPublisher {
 public:
  virtual ~realmRemovalGrantPublisher() = default;
  [[nodiscard]] virtual base::Error WithdrawRealmGrants(
      const base::Context& ctx, const std::string& realm_id,
      const std::vector<std::string>& repo_ids) const = 0;
};

class realmRemovalRevoker {
 public:
  virtual ~realmRemovalRevoker() = default;
  [[nodiscard]] virtual base::Error FenceRealmRemoval(
      std::string_view realm_id, std::string_view operation_id,
      const std::vector<std::string>& client_ids) const = 0;
  // The clients this call revoked.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> RevokeRealmRemoval(
      const base::Context& ctx, std::string_view realm_id, std::string_view operation_id,
      const std::vector<std::string>& client_ids, std::string_view reason) const = 0;
};

// The data erasure journal: the request accepted (a repeat of the same
// request is accepted again), then its active data marked deleted (a
// request already past that point is accepted).
class realmRemovalErasure {
 public:
  virtual ~realmRemovalErasure() = default;
  [[nodiscard]] virtual base::Error Accept(const repoworker::RealmRemovalRecord& record,
                                           std::int64_t max_days) const = 0;
  [[nodiscard]] virtual base::Error MarkActiveDataDeleted(std::string_view operation_id) const = 0;
};

class realmPublicShareEraser {
 public:
  virtual ~realmPublicShareEraser() = default;
  // The number of channels deleted.
  [[nodiscard]] virtual base::Result<std::int64_t> DeleteRealm(std::string_view realm_id) const = 0;
};

class realmGUIBlobEraser {
 public:
  virtual ~realmGUIBlobEraser() = default;
  // A realm without GUI state counts as removed.
  [[nodiscard]] virtual base::Error DeleteRealm(std::string_view realm_id) const = 0;
};

// "realm removal executor is incomplete"
extern const base::Error ErrRealmRemovalExecutorIncomplete;
// "data erasure journal is unavailable"
extern const base::Error ErrDataErasureJournalUnavailable;

inline constexpr std::string_view kRealmRemovalRevokeReason = "realm removal confirmed";

// The deletion operation of an owned repository: the name-based UUID (SHA-1,
// OID namespace) of "<operation_id>:<repo_id>:delete". The executor deletes
// under it and the recovery publisher finds the archive under it.
std::string realmRemovalDeletionID(std::string_view operation_id, std::string_view repo_id);

struct realmRemovalExecutor {
  repoworker::RealmRemovalStore Store;
  std::shared_ptr<realmRemovalBackend> Backend;
  std::shared_ptr<const realmRemovalRecoveryPublisher> Recovery;
  std::shared_ptr<const realmRemovalGrantPublisher> Publisher;
  std::shared_ptr<const realmRemovalRevoker> Activation;
  std::shared_ptr<const realmRemovalErasure> Erasure;            // may be absent
  std::shared_ptr<const realmPublicShareEraser> PublicShares;    // absent without public shares
  std::shared_ptr<const realmGUIBlobEraser> GUIBlobs;            // may be absent
  std::int64_t ErasureMaxDays = 0;

  // Drives the record as far as it can; the first failure is returned and
  // the record stays in the last state written.
  [[nodiscard]] base::Error Execute(const base::Context& ctx,
                                    repoworker::RealmRemovalRecord record) const;
};

}  // namespace torvex::servertool
