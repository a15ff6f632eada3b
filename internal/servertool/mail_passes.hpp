// The batch passes over the public share and upload channel outboxes, the
// resident loop that runs them, and the mail step after a control request.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr int kMailBatchLimit = 128;

// One pass: up to 128 jobs, each claimed, rendered, submitted and finished.
// A refusal of one mail sets that job aside (dropped or failed when
// permanent, back to pending when temporary) and the pass goes on; any
// other failure puts the job back and ends the pass. Nil when nothing was
// left to do.
base::Error deliverPendingPublicShareMail(std::ostream& err, const serverconfig::Config& config);
base::Error deliverPendingUploadChannelMail(std::ostream& err, const serverconfig::Config& config);

// The loop's pause between cycles; tests replace it.
extern std::function<void(base::Duration)> publicShareMailSleep;

// The public-loop command: returns only when the loop cannot start.
int runPublicShareMailLoop(const std::string& config_path, std::ostream& err);

// After a good control request: one step of the one-shot chain (output
// discarded), then one public share pass.
base::Error deliverMailAfterControl(int err_fd, const serverconfig::Config& config);

}  // namespace torvex::servertool
