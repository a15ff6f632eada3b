#include "pkg/repoworker/server_effects.hpp"

namespace torvex::repoworker {

base::Error ServerEffects::RefreshUploadProjection(const base::Context& ctx) const {
  const auto* rebuilder = dynamic_cast<const GrantAuthorityRebuilder*>(Authority.get());
  if (!rebuilder) return base::Error::New("upload authority rebuild unavailable");
  return rebuilder->RebuildGrantAuthority(ctx);
}

base::Error DurableBackend::RefreshUploadProjection(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto* refresher = dynamic_cast<const UploadProjectionRefresher*>(Effects.get());
  if (!refresher) return base::Error::New("upload projection publisher unavailable");
  return refresher->RefreshUploadProjection(ctx);
}

}  // namespace torvex::repoworker
