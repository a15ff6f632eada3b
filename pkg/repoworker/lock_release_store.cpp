/*
 * Keeps lock release requests as JSON files, one per key, and moves them through their states.
 * Each public call here holds mu_ from start to end and first makes sure that Root exists. Request
 * goes straight to the file its key names, while Get, Reconcile and Respond search the record
 * files for a request id and then expire a pending record that is due before acting on it. Changes
 * are made on a copy in memory and reach disk through savePathLocked, which replaces the whole
 * file.
 */
#include "pkg/repoworker/lock_release_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "pkg/repoworker/lock_release_path.hpp"

namespace torvex::repoworker {
namespace {

constexpr std::size_t kMaxRecordBytes = 65536;
constexpr auto kDefaultTTL = std::chrono::hours(3);

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// <64 hex digits>.json
bool IsRecordName(std::string_view name) {
  // 64 digits plus the 5 characters of ".json" make 69. Checking the length first also keeps
  // begin() + 64 within the name.
  if (name.size() != 69 || !name.ends_with(".json")) return false;
  return std::all_of(name.begin(), name.begin() + 64, IsHex);
}

LockReleaseOutcome Failed(base::Error err) { return {LockReleaseRecord{}, std::move(err)}; }

const base::Error ErrHolderNotUUID = base::Error::New("lock release holder client ID must be UUID");

}  // namespace

base::Time FileLockReleaseStore::now() const {
  return Now ? Now() : base::Clock::SystemNow();
}

base::Error FileLockReleaseStore::ensureLocked() const {
  if (!base::IsAbsolute(Root)) {
    return base::Error::New("lock release request root must be absolute");
  }
  return durable::MkdirAll(base::CleanPath(Root), 0700);
}

std::string FileLockReleaseStore::keyPathLocked(const LockReleaseRecord& r) const {
  return base::JoinPath(base::CleanPath(Root),
                        lockReleaseKey(r.repo_id, r.observed_lock_id, r.requester_client_id) +
                            ".json");
}

base::Result<std::vector<std::string>> FileLockReleaseStore::recordPathsLocked() const {
  const std::string root = base::CleanPath(Root);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> paths;
  for (const base::DirEntry& e : *entries) {
    if (!e.is_dir && IsRecordName(e.name)) paths.push_back(base::JoinPath(root, e.name));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

base::Result<LockReleaseRecord> FileLockReleaseStore::loadPathLocked(const std::string& path,
                                                                    bool as_entry) const {
  // Never through a link, nor from anything but a file: the directory is
  // the state account's, and the administration program reads it as root.
  // O_NONBLOCK keeps a FIFO planted here from holding the open.
  const base::Error refused =
      as_entry ? base::Error::New("invalid lock release maintenance entry")
               : base::Error::Wrapping(base::ErrRecordNotRegular, path + ": not a regular file");
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // With O_NOFOLLOW, open fails with ELOOP when the last path component is a symbolic link. Other
  // errors pass unchanged, because Request must recognise ErrNotExist.
  if (!fd) return base::Fail(base::ErrnoOf(fd.error()) == ELOOP ? refused : fd.error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // is replaced in between.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(refused);
  if (as_entry && st.st_size > static_cast<off_t>(kMaxRecordBytes)) return base::Fail(refused);
  base::Result<std::string> data = base::ReadAll(fd->get(), kMaxRecordBytes);
  if (!data) return base::Fail(data.error());
  LockReleaseRecord r;
  base::Result<std::size_t> end = base::json::DecodeFirst(*data, r, base::json::Mode::kStrict);
  if (!end) return base::Fail(base::Wrapf(end.error(), "decode lock release request: {}"));
  // DecodeFirst reads one value and gives its end, so a file holding a record followed by {} gets
  // this far and is refused here.
  if (base::json::InspectTail(*data, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("lock release request contains trailing data"));
  }
  if (base::Error err = r.Validate()) return base::Fail(err);
  return r;
}

base::Error FileLockReleaseStore::savePathLocked(const std::string& path,
                                                 const LockReleaseRecord& r) const {
  // Applies the same rules as loading, so a record that loading would refuse is turned away before
  // the old file is touched.
  if (base::Error err = r.Validate()) return err;
  base::Result<std::string> text = base::json::EncodeIndented(r);
  if (!text) return text.error();
  durable::ReplaceOptions options;
  // A name with this prefix does not start with a hex digit, so a leftover temporary file is not
  // taken for a record.
  options.temp_prefix = ".lock-release-";
  return durable::ReplaceFile(path, *text + "\n", options);
}

base::Result<std::pair<std::string, LockReleaseRecord>> FileLockReleaseStore::findLocked(
    const std::string& request_id) const {
  if (!base::ParseUuid(request_id)) {
    return base::Fail(base::Error::New("lock release request ID must be UUID"));
  }
  base::Result<std::vector<std::string>> paths = recordPathsLocked();
  if (!paths) return base::Fail(paths.error());
  std::optional<std::pair<std::string, LockReleaseRecord>> match;
  for (const std::string& path : *paths) {
    base::Result<LockReleaseRecord> r = loadPathLocked(path);
    // The search goes on after a match to catch a second record with the same id. One file that
    // fails to load therefore ends it with that error, whichever id was asked for.
    if (!r) return base::Fail(r.error());
    if (r->request_id != request_id) continue;
    if (match) return base::Fail(base::Error::New("duplicate lock release request ID"));
    match.emplace(path, std::move(*r));
  }
  if (!match) return base::Fail(ErrLockReleaseNotFound);
  return std::move(*match);
}

base::Result<LockReleaseRecord> FileLockReleaseStore::expirePendingLocked(
    const std::string& path, LockReleaseRecord r) const {
  // Due means expires_at is now or earlier: a request expiring at 15:00 is expired at 15:00 sharp.
  // Other states, such as dismissed, are returned unchanged however old.
  if (r.state != kLockReleasePending || r.expires_at > now()) return r;
  r.state = std::string(kLockReleaseExpired);
  r.updated_at = now();
  if (base::Error err = savePathLocked(path, r)) return base::Fail(err);
  return r;
}

// Works on its own copy and saves nothing; Reconcile compares the result, stamps updated_at and
// writes it.
base::Result<LockReleaseRecord> FileLockReleaseStore::observeLocked(
    LockReleaseRecord r, const std::optional<LockReleaseObservation>& seen) const {
  if (!seen) {
    r.state = std::string(kLockReleaseLockGone);
    return r;
  }
  if (base::Error err = validateObservedLockID(seen->ObservedLockID)) return base::Fail(err);
  // Another token means another lock than the one asked about, so the holder fields are neither
  // checked nor taken over.
  if (seen->ObservedLockID != r.observed_lock_id) {
    r.state = std::string(kLockReleaseStale);
    return r;
  }
  if (!base::ParseUuid(seen->HolderClientID)) return base::Fail(ErrHolderNotUUID);
  if (!seen->HolderRealmID.empty() && !base::ParseUuid(seen->HolderRealmID)) {
    return base::Fail(base::Error::New("lock release holder realm ID must be UUID"));
  }
  if (seen->HolderClientID == r.requester_client_id) {
    return base::Fail(base::Error::New("lock release requester cannot become the holder"));
  }
  r.holder_client_id = seen->HolderClientID;
  r.holder_realm_id = seen->HolderRealmID;
  return r;
}

// Even a Get may write: a due pending record is saved as expired before it is returned.
LockReleaseOutcome FileLockReleaseStore::Get(const std::string& request_id) {
  std::lock_guard lock(mu_);
  if (base::Error err = ensureLocked()) return Failed(err);
  auto found = findLocked(request_id);
  if (!found) return Failed(found.error());
  base::Result<LockReleaseRecord> r = expirePendingLocked(found->first, std::move(found->second));
  if (!r) return Failed(r.error());
  return {std::move(*r), {}};
}

LockReleaseOutcome FileLockReleaseStore::Reconcile(
    const std::string& request_id, const std::optional<LockReleaseObservation>& seen) {
  std::lock_guard lock(mu_);
  if (base::Error err = ensureLocked()) return Failed(err);
  auto found = findLocked(request_id);
  if (!found) return Failed(found.error());
  base::Result<LockReleaseRecord> current =
      expirePendingLocked(found->first, std::move(found->second));
  if (!current) return Failed(current.error());
  if (current->state != kLockReleasePending) return {std::move(*current), ErrLockReleaseTerminal};
  base::Result<LockReleaseRecord> next = observeLocked(*current, seen);
  if (!next) return Failed(next.error());
  // Compared before updated_at is set, otherwise each repeated observation would count as a change
  // and rewrite the file.
  if (*next == *current) return {std::move(*current), {}};
  next->updated_at = now();
  if (base::Error err = savePathLocked(found->first, *next)) return Failed(err);
  return {std::move(*next), {}};
}

LockReleaseOutcome FileLockReleaseStore::Request(const LockReleaseRequest& in) {
  std::lock_guard lock(mu_);
  if (base::Error err = ensureLocked()) return Failed(err);
  if (base::Error err = validateLockReleaseRequest(in)) return Failed(err);
  const base::Time at = now();
  LockReleaseRecord fresh;
  fresh.schema = std::string(kLockReleaseSchema);
  fresh.repo_id = in.RepoID;
  fresh.path = in.Path;
  fresh.observed_lock_id = in.ObservedLockID;
  fresh.requester_client_id = in.RequesterClientID;
  fresh.requester_realm_id = in.RequesterRealmID;
  fresh.holder_client_id = in.HolderClientID;
  fresh.holder_realm_id = in.HolderRealmID;
  fresh.state = std::string(kLockReleasePending);
  fresh.created_at = at;
  fresh.updated_at = at;
  // A zero or negative TTL used as it is would put expires_at at or before created_at, which
  // Validate refuses.
  fresh.expires_at = at.add(TTL > base::Duration::zero() ? TTL : base::Duration(kDefaultTTL));
  const std::string path = keyPathLocked(fresh);

  base::Result<LockReleaseRecord> stored = loadPathLocked(path);
  // Only a missing file means a first request; a damaged or unreadable one stops here and is not
  // overwritten.
  if (!stored && !stored.error().is(base::ErrNotExist)) return Failed(stored.error());
  if (stored) {
    if (stored->repo_id != in.RepoID || stored->observed_lock_id != in.ObservedLockID ||
        stored->requester_client_id != in.RequesterClientID) {
      return Failed(base::Error::New("lock release request key conflicts with stored record"));
    }
    // Accepted, lock_gone and stale records are returned at any age. Pending, dismissed and
    // expired ones are returned until expires_at: with a 3 hour TTL, a request made at 12:00 and
    // dismissed at 13:00 is returned until 15:00 and replaced from then on.
    if (stored->state == kLockReleaseAccepted || stored->state == kLockReleaseLockGone ||
        stored->state == kLockReleaseStale || stored->expires_at > at) {
      return {std::move(*stored), {}};
    }
    // Runs with mu_ held, so the hook must not call back into Get, Request, Reconcile or Respond,
    // which would lock the same std::mutex again.
    if (BeforeReplace) {
      if (base::Error err = BeforeReplace(*stored)) return Failed(err);
    }
  }
  base::Result<base::Uuid> id = base::NewRandomUuid();
  if (!id) return Failed(id.error());
  // The file name stays the same on a replacement but the id is new, so the old id is no longer
  // found afterwards.
  fresh.request_id = id->to_string();
  if (base::Error err = savePathLocked(path, fresh)) return Failed(err);
  return {std::move(fresh), {}, true};
}

LockReleaseOutcome FileLockReleaseStore::Respond(const std::string& request_id,
                                                 const std::string& actor,
                                                 const std::string& next_state) {
  std::lock_guard lock(mu_);
  if (base::Error err = ensureLocked()) return Failed(err);
  if (!base::ParseUuid(actor)) return Failed(ErrHolderNotUUID);
  if (next_state != kLockReleaseAccepted && next_state != kLockReleaseDismissed) {
    return Failed(ErrLockReleaseInvalidState);
  }
  auto found = findLocked(request_id);
  if (!found) return Failed(found.error());
  base::Result<LockReleaseRecord> r = expirePendingLocked(found->first, std::move(found->second));
  if (!r) return Failed(r.error());
  // Comes before the state check, so anyone but the holder is told "forbidden" with an empty
  // record, even for a finished request. A due expiry has been saved by then.
  if (actor != r->holder_client_id) return Failed(ErrLockReleaseForbidden);
  if (r->state != kLockReleasePending) return {std::move(*r), ErrLockReleaseTerminal};
  r->state = next_state;
  r->updated_at = now();
  if (base::Error err = savePathLocked(found->first, *r)) return Failed(err);
  return {std::move(*r), {}};
}

}  // namespace torvex::repoworker
