// The pull-pause signal a caller puts in a context to ask a running native
// pull (update, checkout, single-file fetch) to stop at a safe point.
#pragma once

#include <optional>

#include "base/context.hpp"

namespace torvex::runtime {

// Fires when `fired` ends: the caller cancels it to ask for the pause.
struct PullPauseSignal {
  base::Context fired;
};

struct pullPauseKey {
  using Value = PullPauseSignal;
};

base::Context WithPullPause(const base::Context& ctx, const base::Context& fired);
// The signal `ctx` carries, if any.
std::optional<PullPauseSignal> PullPauseFrom(const base::Context& ctx);

}  // namespace torvex::runtime
