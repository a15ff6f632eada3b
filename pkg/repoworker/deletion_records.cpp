/*
 * Answers questions about a finished or archived deletion by passing them on: receipts come from
 * the backend, archives and their promotion from free functions that work on the archive root
 * given. The methods keep no state of their own, and the results and errors of those calls are
 * returned unchanged. The string views are copied into strings on the way.
 */
#include "pkg/repoworker/deletion_records.hpp"

#include "pkg/repoworker/deletion_archive.hpp"

namespace torvex::repoworker {

base::Result<DeletionReceipt> BackendDeletionRecords::Receipt(const base::Context&,
                                                              std::string_view operation_id,
                                                              std::string_view realm_id,
                                                              std::string_view repo_id) const {
  // A missing backend is an error here, not an empty receipt.
  if (!backend_) return base::Fail(base::Error::New("repository backend is incomplete"));
  return backend_->DeletedRepository(std::string(operation_id), std::string(realm_id),
                                     std::string(repo_id));
}

base::Result<std::optional<DeletionArchive>> BackendDeletionRecords::Archive(
    const std::string& archive_root, std::string_view repo_id,
    std::string_view operation_id) const {
  return DeletionRecoveryArchive(archive_root, std::string(repo_id), std::string(operation_id));
}

base::Result<std::optional<base::Time>> BackendDeletionRecords::Promote(
    const std::string& archive_root, std::string_view repo_id, std::string_view operation_id,
    base::Duration grace) const {
  return PromoteDeletionArchiveToRecovery(archive_root, std::string(repo_id),
                                          std::string(operation_id), grace);
}

}  // namespace torvex::repoworker
