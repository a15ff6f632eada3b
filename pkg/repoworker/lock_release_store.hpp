// The lock release request store: one JSON file per request below Root,
// the single authority on each request's state. It never looks at
// Subversion; observations come from the lock authority through its
// callers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/lock_authority.hpp"
#include "pkg/repoworker/lock_release_record.hpp"

namespace torvex::repoworker {

struct ServicePublisher;
class ClientViewCache;

// A record with the error that came with it: ErrLockReleaseTerminal comes
// with the unchanged record, other errors with an empty one.
struct LockReleaseOutcome {
  LockReleaseRecord record;
  base::Error error;
  bool created = false;  // Request only: a new record was written
};

class LockReleaseStore {
 public:
  virtual ~LockReleaseStore() = default;
  virtual LockReleaseOutcome Get(const std::string& request_id) = 0;
  // Applies what the lock authority saw on the request's path; none means
  // no lock.
  virtual LockReleaseOutcome Reconcile(const std::string& request_id,
                                       const std::optional<LockReleaseObservation>& seen) = 0;
  virtual LockReleaseOutcome Request(const LockReleaseRequest& in) = 0;
  // The holder's answer: "accepted" or "dismissed".
  virtual LockReleaseOutcome Respond(const std::string& request_id, const std::string& actor,
                                     const std::string& next_state) = 0;
};

class FileLockReleaseStore final : public LockReleaseStore {
 public:
  std::string Root;                 // absolute
  base::Duration TTL{};             // zero or less: 3 hours
  std::function<base::Time()> Now;  // unset: the system clock
  // Runs with a stored record that a new request is about to replace, so
  // that its view entries can be dropped while it is still known; its
  // error ends the request before anything is written.
  std::function<base::Error(const LockReleaseRecord& replaced)> BeforeReplace;

  LockReleaseOutcome Get(const std::string& request_id) override;
  LockReleaseOutcome Reconcile(const std::string& request_id,
                               const std::optional<LockReleaseObservation>& seen) override;
  LockReleaseOutcome Request(const LockReleaseRequest& in) override;
  LockReleaseOutcome Respond(const std::string& request_id, const std::string& actor,
                             const std::string& next_state) override;

  // Checks every stored request against its live lock, records what
  // changed, projects every request again and removes the finished old
  // ones. One failing record does not stop the pass; only the end of `ctx`
  // does. Returns the number removed and the failures joined.
  std::pair<int, base::Error> Sweep(const base::Context& ctx, const LockReleaseAuthority* authority,
                                    const ServicePublisher& publisher);

 private:
  [[nodiscard]] base::Time now() const;
  [[nodiscard]] base::Error ensureLocked() const;
  [[nodiscard]] std::string keyPathLocked(const LockReleaseRecord& r) const;
  [[nodiscard]] base::Result<std::vector<std::string>> recordPathsLocked() const;
  // Never through a link. As the sweep's entry, a link, anything but a
  // regular file and a file over the record limit are all "invalid lock
  // release maintenance entry".
  [[nodiscard]] base::Result<LockReleaseRecord> loadPathLocked(const std::string& path,
                                                               bool as_entry = false) const;
  [[nodiscard]] base::Error savePathLocked(const std::string& path,
                                           const LockReleaseRecord& r) const;
  [[nodiscard]] base::Result<std::pair<std::string, LockReleaseRecord>> findLocked(
      const std::string& request_id) const;
  // A due pending record becomes "expired" and is saved.
  [[nodiscard]] base::Result<LockReleaseRecord> expirePendingLocked(const std::string& path,
                                                                    LockReleaseRecord r) const;
  // The reconciliation steps shared with the sweep; the record is "pending".
  [[nodiscard]] base::Result<LockReleaseRecord> observeLocked(
      LockReleaseRecord r, const std::optional<LockReleaseObservation>& seen) const;
  // The locks of each repository named so far in one sweep, looked at once.
  using SweepLocks = std::map<std::string, base::Result<RepositoryLockLookup>>;
  base::Error sweepOneLocked(const base::Context& ctx, const std::string& path,
                             const LockReleaseAuthority& authority, SweepLocks& locks,
                             ClientViewCache& views, const ServicePublisher& publisher,
                             int& removed);

  std::mutex mu_;
};

}  // namespace torvex::repoworker
