// The capacity write cutover: after each capacity measurement, moves the
// storage write gate and the repositories' access files to where the new
// capacity state says they must be (open, draining, held, open again).
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// Saves `state` to `state_path` and, when the gate's phase must change,
// drains writers, uploads and sessions under the gate's exclusive lock, the
// intake barrier, the service working copy lock and the session barrier,
// then holds or restores every repository and sets the phase. Refuses
// without a fresh measurement. Every error is returned as it is; a phase
// reached stays.
base::Error applyCapacityCutover(const base::Context& ctx, const std::string& state_path,
                                 const serverconfig::Config& config,
                                 const storagewatch::State& state,
                                 const std::function<base::Time()>& now = base::Clock::SystemNow);

}  // namespace torvex::servertool
