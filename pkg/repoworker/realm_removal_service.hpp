// The services behind the realm removal and repository recovery tickets.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"
#include "pkg/repoworker/session.hpp"

namespace torvex::repoworker {

class RealmRemovalService {
 public:
  virtual ~RealmRemovalService() = default;
  virtual base::Result<RealmRemovalRecord> Request(const base::Context& ctx, const Session& session,
                                                   std::string_view operation_id,
                                                   const RealmRemovalRequest& request) const = 0;
  // The record after the removal ran, and its recovery manifest.
  virtual base::Result<std::pair<RealmRemovalRecord, RecoveryManifest>> Confirm(
      const base::Context& ctx, const Session& session, std::string_view operation_id,
      std::string_view code) const = 0;
};

class RepositoryRecoveryService {
 public:
  virtual ~RepositoryRecoveryService() = default;
  virtual base::Result<RecoveryManifest> Prepare(const base::Context& ctx, const Session& session,
                                                 std::string_view operation_id,
                                                 std::string_view repo_id,
                                                 std::string_view recovery_public_key) const = 0;
};

// The deletion archive a deleted repository left for its recovery.
struct DeletionArchive {
  RecoveryArchive Archive;
  base::Time DownloadUntil;
};

// The repository backend's deletion records: the receipt of a completed
// deletion, and the deletion archive still kept for it.
class DeletionRecords {
 public:
  virtual ~DeletionRecords() = default;
  // Exists only when that realm deleted that repository under that
  // operation and the deletion is complete.
  virtual base::Result<DeletionReceipt> Receipt(const base::Context& ctx,
                                                std::string_view operation_id,
                                                std::string_view realm_id,
                                                std::string_view repo_id) const = 0;
  // The archive of (repository, operation) in `archive_root`; nullopt when
  // it is gone.
  virtual base::Result<std::optional<DeletionArchive>> Archive(const std::string& archive_root,
                                                               std::string_view repo_id,
                                                               std::string_view operation_id) const = 0;
  // Keeps that archive for recovery: on the first call its download deadline
  // becomes its former deletion time and its deletion moves `grace` later; a
  // repeat with another grace fails. The download deadline, or nullopt when
  // there is no archive.
  virtual base::Result<std::optional<base::Time>> Promote(const std::string& archive_root,
                                                          std::string_view repo_id,
                                                          std::string_view operation_id,
                                                          base::Duration grace) const = 0;
};

}  // namespace torvex::repoworker
