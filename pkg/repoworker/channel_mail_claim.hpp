// What the public share and upload channel outboxes share on the delivery
// side: the scope of a pass's claims, the lease of a claimed job, its
// release, and the receipt of a sent resend job.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/authority.hpp"

namespace torvex::repoworker {

struct ChannelMailClaimScope {
  // Message ids this pass already tried and put back: passed over, so one
  // recipient's refusal does not hold back the jobs behind it.
  std::set<std::string> passed_over;
  // Only whether a job could be claimed; nothing is written.
  bool look_only = false;
};

// Caller holds the outbox lock. For a resend job: true when its receipt
// <root>/sent/<id>.json carries `digest` (the mail went out already),
// false when there is no receipt, `conflict` when it carries another.
base::Result<bool> resendAlreadySent(const std::string& root, std::string_view message_id,
                                     const std::string& digest, const base::Error& conflict);

// Caller holds the outbox lock: <root>/sent/<id>.json = {"digest": digest}.
base::Error writeSentReceipt(const std::string& root, std::string_view message_id,
                             const std::string& digest);

// The job "sending" under a fresh attempt until now + lease, written back.
template <class Job>
base::Error leaseChannelMailJob(const std::string& path, Job& job, base::Time now,
                                base::Duration lease, std::string_view sending) {
  base::Result<base::Uuid> attempt = base::NewRandomUuid();
  if (!attempt) return attempt.error();
  job.state = std::string(sending);
  job.attempt_id = attempt->to_string();
  job.lease_until = now.add(lease);
  return atomicJSON(path, job);
}

// The job in `state` without attempt or lease, written back.
template <class Job>
base::Error releaseChannelMailJob(const std::string& path, Job& job, std::string_view state) {
  job.state = std::string(state);
  job.attempt_id.clear();
  job.lease_until = base::Time();
  return atomicJSON(path, job);
}

}  // namespace torvex::repoworker
