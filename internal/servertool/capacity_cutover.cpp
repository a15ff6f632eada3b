/*
 * Brings the write gate and the repositories' access files into line with a new capacity state. A
 * hold is saved and announced first, then the work runs inside nested locks, and the phase is
 * changed last. An error leaves the phase where it was, and the next call continues from there.
 */
#include "internal/servertool/capacity_cutover.hpp"

#include "base/path.hpp"
#include "internal/servertool/service_wc.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/repository_policy.hpp"
#include "pkg/activation/manager.hpp"
#include "public-shares/intake/receive_barrier.hpp"

namespace torvex::servertool {

base::Error applyCapacityCutover(const base::Context& ctx, const std::string& state_path,
                                 const serverconfig::Config& config,
                                 const storagewatch::State& state,
                                 const std::function<base::Time()>& now) {
  const storagewatch::Gate gate{config.Activation.Root};
  auto [phase, phase_err] = gate.Phase();
  if (phase_err) return phase_err;
  // A measurement dated in the future is refused like one that is too old.
  if (!state.observation || !state.observation->fresh(now())) {
    return base::Error::New("capacity cutover requires a fresh measurement");
  }
  const bool held = state.WritesHeld();
  // Nothing has to change, so no lock is requested and writers are not disturbed.
  if (!held && phase == storagewatch::kPhaseOpen) return state.Save(state_path);
  if (held) {
    // Saved before the phase moves, so the state on disk already records the hold if a later step
    // fails.
    if (base::Error err = state.Save(state_path)) return err;
    if (phase == storagewatch::kPhaseOpen) {
      // Writers are refused from here on, before the exclusive lock is asked for.
      if (base::Error err = gate.set(storagewatch::kPhaseDraining)) return err;
      phase = storagewatch::kPhaseDraining;
    }
  }
  // Also true when an earlier call stopped at draining; from "held", sessions are not stopped
  // again.
  const bool draining = phase == storagewatch::kPhaseDraining;

  base::Result<activation::Manager> manager =
      activation::NewUnderServiceWorkingCopyLock(nullptr, config.Activation);
  if (!manager) return manager.error();
  if (draining) {
    if (base::Error err = manager->SignalAllSessions(ctx)) return err;
  }

  const storagewatch::RepositoryPolicy policy{
      config.Repositories.Root, base::JoinPath(config.Activation.Root, "capacity-repositories")};
  const base::Time measured_at = state.observation->measured_at;
  // When holding, the phase becomes "held" only after the repositories are. When recovering, they
  // are restored and the state is saved before the gate opens.
  std::function<base::Error()> hold_or_resume = [&]() -> base::Error {
    if (held) {
      if (base::Error err = policy.Hold()) return err;
      return gate.AcknowledgeHeld();
    }
    if (base::Error err = policy.Restore()) return err;
    if (base::Error err = state.Save(state_path)) return err;
    // Waiting for the locks takes time, so the age is tested again. The comparison is strict: a
    // measurement exactly ObservationTTL old no longer opens the gate.
    if (measured_at > now().add(-storagewatch::ObservationTTL)) return gate.Resume();
    return base::Error::New("capacity recovery measurement expired");
  };
  std::function<base::Error()> without_sessions = [&]() -> base::Error {
    if (!draining) return hold_or_resume();
    return manager->WithAllSessionsStopped(ctx, hold_or_resume);
  };
  std::function<base::Error()> under_service_wc = [&]() -> base::Error {
    return withServiceWorkingCopy(ctx, without_sessions, config.Activation);
  };
  // The nested functions capture locals by reference, so they must all run before this call
  // returns.
  return gate.WithExclusive(ctx, [&]() -> base::Error {
    if (config.Upload.IntakeRoot.empty()) return under_service_wc();
    return publicshares::intake::WithReceiveBarrier(ctx, config.Upload.IntakeRoot, true,
                                                    under_service_wc);
  });
}

}  // namespace torvex::servertool
