// The recovery side of a realm removal: the deleted repositories' archives
// kept as recovery archives, listed in one manifest per removal, and the
// removal's recovery key bound to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/duration.hpp"
#include "base/time.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/repoworker/realm_removal_service.hpp"
#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace torvex::servertool {

// "realm removal confirmation time is missing"
extern const base::Error ErrRealmRemovalConfirmationMissing;
// "recovery manifest belongs to another realm"
extern const base::Error ErrRecoveryManifestOtherRealm;

// 240 hours: the grace of a publisher whose Grace is below a nanosecond.
inline constexpr base::Duration kDefaultRealmRecoveryGrace = std::chrono::hours(240);

struct realmRecoveryPublisher final : realmRemovalRecoveryPublisher {
  std::string ArchiveRoot;
  // The deletion archive lookups; needed only for a removal that owned
  // repositories.
  std::shared_ptr<const repoworker::DeletionRecords> Archives;
  repoworker::RecoveryManifestStore Manifests;
  repoworker::RecoveryKeyStore Keys;
  base::Duration Grace{};
  std::function<base::Time()> Now;  // empty: the system clock

  // Writes the removal's manifest (a repeat finds the first one) and binds
  // the request's key when there is an archive to fetch.
  [[nodiscard]] base::Error Prepare(const repoworker::RealmRemovalRecord& record) const override;
};

}  // namespace torvex::servertool
