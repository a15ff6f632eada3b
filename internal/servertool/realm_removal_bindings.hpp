// The server's own services in the roles the realm removal executor gives
// them: the activation manager fences and revokes, the service publisher
// withdraws grants, the GUI blob store drops the realm's GUI state, the
// channel store deletes the realm's public shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/gui_blob.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::servertool {

struct managerRealmRemoval final : realmRemovalRevoker {
  explicit managerRealmRemoval(std::shared_ptr<const activation::Manager> manager)
      : Manager(std::move(manager)) {}
  std::shared_ptr<const activation::Manager> Manager;

  base::Error FenceRealmRemoval(std::string_view realm_id, std::string_view operation_id,
                                const std::vector<std::string>& client_ids) const override;
  base::Result<std::vector<std::string>> RevokeRealmRemoval(
      const base::Context& ctx, std::string_view realm_id, std::string_view operation_id,
      const std::vector<std::string>& client_ids, std::string_view reason) const override;
};

struct publisherRealmGrants final : realmRemovalGrantPublisher {
  explicit publisherRealmGrants(std::shared_ptr<const repoworker::ServicePublisher> publisher)
      : Publisher(std::move(publisher)) {}
  std::shared_ptr<const repoworker::ServicePublisher> Publisher;

  base::Error WithdrawRealmGrants(const base::Context& ctx, const std::string& realm_id,
                                  const std::vector<std::string>& repo_ids) const override;
};

struct guiBlobRealmEraser final : realmGUIBlobEraser {
  explicit guiBlobRealmEraser(std::shared_ptr<const repoworker::GUIBlobStore> store)
      : Store(std::move(store)) {}
  std::shared_ptr<const repoworker::GUIBlobStore> Store;

  base::Error DeleteRealm(std::string_view realm_id) const override;
};

struct channelRealmEraser final : realmPublicShareEraser {
  explicit channelRealmEraser(std::shared_ptr<const publicshares::channel::Store> store)
      : Store(std::move(store)) {}
  std::shared_ptr<const publicshares::channel::Store> Store;

  base::Result<std::int64_t> DeleteRealm(std::string_view realm_id) const override;
};

}  // namespace torvex::servertool
