// What the public share and upload channel outboxes share on the delivery
// side: the scope of a pass's claims, the lease of a claimed job, its
// release, and the receipt of a sent resend job.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"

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

// What one outbox's claim needs to know of its jobs.
template <class Job>
struct ChannelMailJobKind {
  std::function<base::Result<Job>(const std::string& path)> load;
  std::function<std::string(const Job&)> digest;
  std::string_view sending;
  std::string_view waiting;  // a state that is never claimed; empty: none
  base::Error resend_conflict;
  // Given: unreadable jobs are named here and passed over; absent, one
  // fails the claim.
  std::vector<std::string>* unreadable = nullptr;
};

// Under the outbox lock, the first job in name order that is not passed
// over, not a resend already sent (removed, unless the scope only looks),
// not waiting and not leased beyond `now`; leased until now + lease unless
// the scope only looks. No outbox directory: nothing to claim.
template <class Job>
base::Result<std::optional<Job>> claimChannelMailJob(const std::string& root, base::Time now,
                                                     base::Duration lease,
                                                     const ChannelMailClaimScope& scope,
                                                     const ChannelMailJobKind<Job>& kind) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Job>();
    return base::Fail(base::SystemError("stat " + root, errno));
  }
  std::optional<Job> claimed;
  base::Error err = WithFileLock(root + "/.lock", [&]() -> base::Error {
    base::Result<std::vector<std::string>> paths = listRecordFiles(root, false);
    if (!paths) return paths.error();
    for (const std::string& path : *paths) {
      base::Result<Job> job = kind.load(path);
      if (!job) {
        if (kind.unreadable == nullptr) return job.error();
        kind.unreadable->push_back(base::BasePath(path));
        continue;
      }
      if (scope.passed_over.contains(job->message_id)) continue;
      if (!job->resend_operation_id.empty()) {
        base::Result<bool> sent =
            resendAlreadySent(root, job->message_id, kind.digest(*job), kind.resend_conflict);
        if (!sent) return sent.error();
        if (*sent) {
          if (scope.look_only) continue;
          if (base::Error e = removeIfPresent(path)) return e;
          continue;
        }
      }
      if (!kind.waiting.empty() && job->state == kind.waiting) continue;
      if (job->state == kind.sending && now < job->lease_until) continue;
      if (!scope.look_only) {
        if (base::Error e = leaseChannelMailJob(path, *job, now, lease, kind.sending)) return e;
      }
      claimed = *std::move(job);
      return {};
    }
    return {};
  });
  if (err) return base::Fail(err);
  return claimed;
}

}  // namespace torvex::repoworker
