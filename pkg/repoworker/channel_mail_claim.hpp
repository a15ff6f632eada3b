// What a delivery pass asks of a channel outbox's claim beyond the next job.
#pragma once

#include <set>
#include <string>

namespace torvex::repoworker {

struct ChannelMailClaimScope {
  // Message ids this pass already tried and put back: passed over, so one
  // recipient's refusal does not hold back the jobs behind it.
  std::set<std::string> passed_over;
  // Only whether a job could be claimed; nothing is written.
  bool look_only = false;
};

}  // namespace torvex::repoworker
