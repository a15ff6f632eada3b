// Removal of upload directories whose receiver died, at the start of every
// receive, under the budget lock.
#pragma once

#include <string>

#include "base/confined_dir.hpp"
#include "base/error.hpp"

namespace torvex::publicshares::intake {

// Every upload directory of the root examined with reapReceiving, in name
// order; the first error ends the sweep.
[[nodiscard]] base::Error sweepReceiving(const base::ConfinedDir& root);

// Removes the upload directory when it is receiving and its receiver is
// gone: no READY or PROCESSING, and the lease free or missing (a receive
// start creates the lease under the budget lock the caller holds, so a
// directory without one belongs to nobody). A dead directory holding
// anything but the receiver's own regular files: ErrBudgetState, nothing
// removed.
[[nodiscard]] base::Error reapReceiving(const base::ConfinedDir& root, const std::string& upload_id);

}  // namespace torvex::publicshares::intake
