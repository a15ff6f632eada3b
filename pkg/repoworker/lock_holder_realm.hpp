// The holder realm of an observed lock comes from the holder's own lock
// comment, which the holder writes as it likes; it is kept only when the
// holder's client record names that realm.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/repoworker/lock_authority.hpp"

namespace torvex::repoworker {

class HolderRealmCheckedAuthority final : public LockReleaseAuthority {
 public:
  HolderRealmCheckedAuthority(std::shared_ptr<const LockReleaseAuthority> inner,
                              std::string service_wc)
      : inner_(std::move(inner)), service_wc_(std::move(service_wc)) {}

  base::Result<std::optional<LockReleaseObservation>> InspectLock(
      const base::Context& ctx, const std::string& repo_id,
      const std::string& path) const override;
  base::Result<RepositoryLockLookup> InspectRepositoryLocks(
      const base::Context& ctx, const std::string& repo_id) const override;

 private:
  [[nodiscard]] base::Result<std::optional<LockReleaseObservation>> checked(
      base::Result<std::optional<LockReleaseObservation>> seen) const;

  std::shared_ptr<const LockReleaseAuthority> inner_;
  std::string service_wc_;
};

// True when admin/clients/<client_id>.json of the service working copy is
// that client's record and names `realm_id`.
bool clientRecordNamesRealm(const std::string& service_wc, const std::string& client_id,
                            const std::string& realm_id);

}  // namespace torvex::repoworker
