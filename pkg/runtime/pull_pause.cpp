/*
 * Stores a pause signal in a context under pullPauseKey and reads it back as a copy, or as nullopt
 * when the context carries none.
 */
#include "pkg/runtime/pull_pause.hpp"

#include <memory>

namespace torvex::runtime {

base::Context WithPullPause(const base::Context& ctx, const base::Context& fired) {
  return ctx.with_value<pullPauseKey>(std::make_shared<const PullPauseSignal>(PullPauseSignal{fired}));
}

std::optional<PullPauseSignal> PullPauseFrom(const base::Context& ctx) {
  std::shared_ptr<const PullPauseSignal> signal = ctx.value<pullPauseKey>();
  if (!signal) return std::nullopt;
  return *signal;
}

}  // namespace torvex::runtime
