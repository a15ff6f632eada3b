/*
 * Goes through the stored lock release requests once, brings each pending one up to date with the
 * locks seen in its repository, then publishes it again or, once it is finished and old enough,
 * removes it. Sweep holds the store's mutex for the whole pass and hands sweepOneLocked two things
 * shared by all records: the lock lookups by repository and the client view cache. An error in one
 * record is collected and the pass goes on; an ended context stops it.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/path.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/client_view_cache.hpp"
#include "pkg/repoworker/lock_release_store.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {
namespace {

// How long a finished request stays listed after its last change.
constexpr auto kRetention = std::chrono::hours(24 * 7);

// True when the service authority records the repository as deleted: its
// requests then have no lock to wait for.
bool RecordedDeleted(const std::string& service_wc, const std::string& repo_id) {
  // A path or decode failure counts as not deleted, so the caller reports its inspection error and
  // keeps the request.
  base::Result<std::string> path = repositoryRecordPath(service_wc, repo_id);
  if (!path) return false;
  repositoryRecord record;
  if (decodeJSONFile(*path, record)) return false;
  return record.schema == kRepositoryRecordSchema && record.repo_id == repo_id &&
         record.state == kRepositoryStateDeleted;
}

}  // namespace

std::pair<int, base::Error> FileLockReleaseStore::Sweep(const base::Context& ctx,
                                                        const LockReleaseAuthority* authority,
                                                        const ServicePublisher& publisher) {
  std::lock_guard lock(mu_);
  if (!authority) return {0, base::Error::New("lock release maintenance requires authority")};
  if (base::Error err = ensureLocked()) return {0, err};
  base::Result<std::vector<std::string>> paths = recordPathsLocked();
  if (!paths) return {0, paths.error()};
  int removed = 0;
  std::vector<base::Error> failures;
  SweepLocks locks;
  ClientViewCache views;
  for (const std::string& path : *paths) {
    if (base::Error err = ctx.err()) {
      failures.push_back(err);
      break;
    }
    if (base::Error err = sweepOneLocked(ctx, path, *authority, locks, views, publisher, removed)) {
      failures.push_back(base::Wrapf(err, "lock release maintenance: {}"));
    }
  }
  return {removed, base::Error::Join(failures)};
}

base::Error FileLockReleaseStore::sweepOneLocked(const base::Context& ctx,
                                                 const std::string& path,
                                                 const LockReleaseAuthority& authority,
                                                 SweepLocks& locks, ClientViewCache& views,
                                                 const ServicePublisher& publisher,
                                                 int& removed) {
  base::Result<LockReleaseRecord> loaded = loadPathLocked(path, true);
  if (!loaded) return loaded.error();
  // A record whose own key leads to another path is left as it is, neither published nor removed.
  if (keyPathLocked(*loaded) != path) return base::Error::New("lock release key mismatch");

  // Failures are kept in the map too: three requests for one repository cost one inspection, and
  // if it fails each of them sees that same error.
  auto listed = locks.find(loaded->repo_id);
  if (listed == locks.end()) {
    listed =
        locks.emplace(loaded->repo_id, authority.InspectRepositoryLocks(ctx, loaded->repo_id)).first;
  }
  base::Result<std::optional<LockReleaseObservation>> seen =
      listed->second ? (*listed->second)(loaded->path) : base::Fail(listed->second.error());
  if (!seen) {
    if (!RecordedDeleted(publisher.ServiceWC, loaded->repo_id)) return seen.error();
    seen = std::optional<LockReleaseObservation>();
  }

  base::Result<LockReleaseRecord> current = expirePendingLocked(path, *loaded);
  if (!current) return current.error();
  LockReleaseRecord r = *current;
  if (r.state == kLockReleasePending) {
    base::Result<LockReleaseRecord> next = observeLocked(r, *seen);
    if (!next) return next.error();
    // Only a real change moves updated_at, from which retention is counted.
    if (!(*next == r)) {
      next->updated_at = now();
      if (base::Error err = savePathLocked(path, *next)) return err;
      r = std::move(*next);
    }
  }

  // Both limits must have passed: last changed on day 1 and expiring on day 12, a request goes
  // from day 12; changed on day 10, from day 17. While the recorded lock is still the one seen,
  // the request stays however old it is.
  const base::Time at = now();
  const bool lock_went = !*seen || (*seen)->ObservedLockID != r.observed_lock_id;
  if (r.state != kLockReleasePending && lock_went && at >= r.updated_at.add(kRetention) &&
      at >= r.expires_at) {
    // Publishing comes first: if it fails, the file remains and a later sweep can try again.
    if (base::Error err = publisher.publishLockRelease(ctx, true, true, r, &views)) return err;
    if (::unlink(path.c_str()) != 0) return base::SystemError("remove " + path, errno);
    ++removed;
    // The count already includes this file, since it is gone even when the directory sync fails.
    if (base::Error err = durable::SyncDirectory(base::CleanPath(Root))) {
      return base::Wrapf(err, "request {} removed, but not yet durably: {}", r.request_id);
    }
    return {};
  }
  return publisher.publishLockRelease(ctx, false, true, r, &views);
}

}  // namespace torvex::repoworker
