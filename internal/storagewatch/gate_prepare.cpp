/*
 * Reports whether writes are held and creates the gate's two private directories while holding the
 * shared gate lock.
 */
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"

namespace torvex::storagewatch {

std::pair<bool, base::Error> Gate::Held() const {
  auto [phase, err] = Phase();
  // An unreadable phase counts as held, so callers that look only at the flag still refuse.
  if (err) return {true, err};
  return {phase != kPhaseOpen, base::Error()};
}

base::Error Gate::Prepare(const base::Context& ctx) const {
  if (Root.empty() || Root.front() != '/') {
    return base::Error::New("write gate root must be absolute");
  }
  return withNamedLock(ctx, kGateLockFile, false, [&]() -> base::Error {
    if (base::Error err = EnsurePrivateDirectory(observation_directory(), Root)) return err;
    return EnsurePrivateDirectory(writers_directory(), Root);
  });
}

}  // namespace torvex::storagewatch
