// The deletion records that recovery reads, from the repository backend's
// receipts and the deletion archives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/realm_removal_service.hpp"

namespace torvex::repoworker {

// Adapts the backend and the archive functions to the interface that recovery code calls. A
// deletion is named by its repository and operation ids throughout, but only Receipt goes through
// backend_ and also takes the realm; Archive and Promote find their data under the archive_root
// passed in.
class BackendDeletionRecords final : public DeletionRecords {
 public:
  // A null pointer is accepted: Receipt then fails with an error, while the other two do not use
  // it.
  explicit BackendDeletionRecords(std::shared_ptr<DurableBackend> backend)
      : backend_(std::move(backend)) {}

  // DeletedRepository of the backend.
  base::Result<DeletionReceipt> Receipt(const base::Context& ctx, std::string_view operation_id,
                                        std::string_view realm_id,
                                        std::string_view repo_id) const override;
  // DeletionRecoveryArchive, digest-checked.
  base::Result<std::optional<DeletionArchive>> Archive(const std::string& archive_root,
                                                       std::string_view repo_id,
                                                       std::string_view operation_id) const override;
  // PromoteDeletionArchiveToRecovery.
  base::Result<std::optional<base::Time>> Promote(const std::string& archive_root,
                                                  std::string_view repo_id,
                                                  std::string_view operation_id,
                                                  base::Duration grace) const override;

 private:
  // Shared, so the backend stays alive for as long as this object does.
  std::shared_ptr<DurableBackend> backend_;
};

}  // namespace torvex::repoworker
