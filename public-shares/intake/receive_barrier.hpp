// The receive barrier of the upload intake: <root>/.capacity-receivers.lock,
// held shared while an upload is being received and exclusively by the
// capacity cutover, so that no upload is in flight while the server's write
// phase changes.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::publicshares::intake {

inline constexpr const char* kReceiveBarrierFile = ".capacity-receivers.lock";

// Takes the barrier (created 0660 with the root's group, and its owner too
// when made by root; it must be a regular file with exactly 0660, else
// ErrBudgetState), polling every 20 ms until `ctx` ends, and runs
// `function` under it. No root or no function: ErrIncomplete.
base::Error WithReceiveBarrier(const base::Context& ctx, const std::string& root, bool exclusive,
                               const std::function<base::Error()>& function);

}  // namespace torvex::publicshares::intake
