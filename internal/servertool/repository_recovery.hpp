// Recovery of one deleted repository: a manifest for its deletion and the
// client's key bound to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/repoworker/realm_removal_service.hpp"
#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace torvex::servertool {

struct repositoryRecoveryPublisher final : repoworker::RepositoryRecoveryService {
  std::shared_ptr<const repoworker::DeletionRecords> Backend;
  std::string ArchiveRoot;
  repoworker::RecoveryManifestStore Manifests;
  repoworker::RecoveryKeyStore Keys;
  std::function<base::Time()> Now;  // empty: the system clock

  base::Result<repoworker::RecoveryManifest> Prepare(const base::Context& ctx,
                                                     const repoworker::Session& session,
                                                     std::string_view operation_id,
                                                     std::string_view repo_id,
                                                     std::string_view recovery_public_key) const override;
};

}  // namespace torvex::servertool
