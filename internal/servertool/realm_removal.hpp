// The realm removal coordinator: a removal requested with a snapshot of what
// it touches, confirmed with the mailed code against a fresh snapshot, and
// driven to its end by the executor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/repoworker/realm_removal_service.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace torvex::servertool {

bool sameRealmRemovalIDs(std::vector<std::string> a, std::vector<std::string> b);
bool sameRealmRemovalScope(const repoworker::RealmRemovalScope& a,
                           const repoworker::RealmRemovalScope& b);

struct realmRemovalCoordinator final : repoworker::RealmRemovalService {
  repoworker::RealmRemovalStore Store;
  std::function<base::Result<repoworker::RealmRemovalScope>(const std::string& realm_id)>
      SnapshotScope;
  std::function<base::Result<std::vector<std::string>>(const std::string& realm_id)> ActiveClients;
  std::function<base::Error(const base::Context&, const repoworker::RealmRemovalRecord&)> Execute;
  repoworker::RecoveryManifestStore Manifests;

  base::Result<repoworker::RealmRemovalRecord> Request(
      const base::Context& ctx, const repoworker::Session& session, std::string_view operation_id,
      const repoworker::RealmRemovalRequest& request) const override;
  base::Result<std::pair<repoworker::RealmRemovalRecord, repoworker::RecoveryManifest>> Confirm(
      const base::Context& ctx, const repoworker::Session& session, std::string_view operation_id,
      std::string_view code) const override;

  // The realm's scope now, each list sorted.
  [[nodiscard]] base::Result<repoworker::RealmRemovalScope> snapshot(
      const std::string& realm_id) const;
};

}  // namespace torvex::servertool
