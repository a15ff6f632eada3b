/*
 * Takes an upload in windows, checks the whole payload against its digest and has it published as
 * a revision. ServeWindow claims the logical path, appends bytes at the recorded offset and, at
 * full size, lets prepareCommit move the record from receiving through validating to committing or
 * rejected; Commit then publishes and frees the path. The journal record says how far a generation
 * has come, and once created it is changed under that generation's window lock. Uploads left idle
 * are cancelled by a waiter for the same path or by the periodic sweep.
 */
#include "internal/whaleworker/put_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/reservations.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/vadir/v1/request.hpp"
#include "pkg/vadir/v1/state.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

// Both files lie directly in the journal root: the lock admits one sweep at a time, and the
// stamp's modification time records when the last one began.
constexpr std::string_view kSweepLock = ".sweep.lock";
constexpr std::string_view kSweepStamp = ".sweep.stamp";

const base::Error ErrIncomplete = base::Error::New("Vadir PUT service is incomplete");
const base::Error ErrMissing = base::Error::New("Vadir generation does not exist");
const base::Error ErrPartial =
    base::Error::New("Vadir partial is missing or shorter than durable offset");

// Removes a generation's payload once nothing can need it again.
void dropPayload(const Journal& journal, std::string_view generation_id) {
  // The result of unlink is ignored, so a payload that is already gone is fine and callers may
  // repeat this.
  const std::string path = base::JoinPath(journal.Dir(generation_id), kPayloadPartial);
  ::unlink(path.c_str());
}

// Writes exactly count bytes at offset and syncs them. The file may be longer than offset, which
// is what an interrupted window leaves behind, but not shorter, since then bytes already recorded
// as received would be missing. A new file has size 0 and so passes only with offset 0.
base::Error appendWindow(const std::string& path, std::int64_t offset, std::int64_t count,
                         v1::BufferedReader& in, base::Duration idle) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < offset) {
    return ErrPartial;
  }
  // With offset 100 and a file of 130 bytes, the last 30 were never recorded and are cut off; a
  // file of 80 bytes has already failed above.
  if (st.st_size > offset && ::ftruncate(fd->get(), offset) != 0) {
    return base::SystemError("truncate " + path, errno);
  }
  if (::lseek(fd->get(), offset, SEEK_SET) < 0) return base::SystemError("seek " + path, errno);
  auto [copied, copy_err] = CopyIn(in, fd->get(), count, idle);
  // A short copy fails the window even without a read error. The bytes written so far stay in the
  // file, but the recorded offset does not move, so the next attempt truncates them.
  if (copy_err || copied != count) {
    return base::Wrapf(copy_err ? copy_err : v1::ErrUnexpectedEOF,
                       "Vadir window ended after {} of {} bytes: {}", copied, count);
  }
  // The data must be on disk before the caller saves the larger BytesHave; otherwise a crash could
  // leave a record that promises bytes the file lacks.
  if (::fsync(fd->get()) != 0) return base::SystemError("fsync " + path, errno);
  return fd->close();
}

bool absolute(const std::string& p) { return base::IsAbsolute(p); }

}  // namespace

v1::Result ResultOf(const Record& record) {
  v1::Result r;
  r.generation_id = record.Identity.generation_id;
  // The offset reported is also the one at which the next window has to start.
  r.offset = record.BytesHave;
  r.state = record.State;
  r.revision = record.Revision;
  return r;
}

// Returns the hex digest and the number of bytes read in one pass, so the caller can compare both
// with the identity.
base::Result<std::pair<std::string, std::int64_t>> digestFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Sha256Hasher hasher;
  std::vector<char> buf(1 << 20);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("read " + path, errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  base::Sha256Digest digest = hasher.finish();
  return std::pair{base::HexEncode(base::AsBytes(digest)), total};
}

base::Time PutService::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// Checks that the service is wired up, then resolves the client's access. Failure to resolve is
// reported as access denied whatever its cause. A read needs no particular Access value, while a
// write needs "rw".
base::Result<RepositoryAccess> PutService::authorize(const base::Context& ctx,
                                                     std::string_view client_id,
                                                     std::string_view repo_id, bool write) const {
  if (!Authority || !Reservations || !Publisher || !absolute(Queue.Root)) {
    return base::Fail(ErrIncomplete);
  }
  base::Result<RepositoryAccess> access = Authority->ResolveVadir(ctx, client_id, repo_id);
  if (!access) return base::Fail(ErrAccessDenied);
  if (!absolute(access->RepositoryPath) || (write && access->Access != "rw")) {
    return base::Fail(ErrAccessDenied);
  }
  return access;
}

base::Result<Record> PutService::requireRecord(const v1::Identity& identity) const {
  if (base::Error err = v1::ValidateIdentity(identity)) return base::Fail(err);
  base::Result<std::optional<Record>> stored = Journal.Load(identity.generation_id);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return base::Fail(ErrMissing);
  // The whole identity is compared, not just the generation ID, so reusing an ID with another
  // path, size or digest is a conflict.
  if ((*stored)->Identity != identity || (*stored)->Direction != v1::direction::kPut) {
    return base::Fail(ErrGenerationConflict);
  }
  return **stored;
}

// Asks for the full expected size, not for what is still to come, under an ID derived from the
// generation. Only the lack of space is turned into its own error carrying the available and
// required amounts; other errors pass through unchanged.
base::Error PutService::reserve(const base::Context& ctx, const Record& record) const {
  auto [space, err] = Reservations->Reserve(ctx, PutReservationID(record.Identity.generation_id),
                                            record.Identity.expected_size, now());
  if (err.is(repoworker::ErrReservationUnavailable)) {
    return NewInsufficientSpaceError(space.available, space.required, err);
  }
  return err;
}

// Both releases run even if the first fails, and their errors are joined.
base::Error PutService::cleanup(const v1::Identity& identity) const {
  return base::Error::Join({Reservations->Release(PutReservationID(identity.generation_id)),
                            Queue.Release(identity)});
}

// Moves a complete payload on to committing, or to rejected if size or digest differ. The caller
// holds the window lock, so the file does not grow while it is hashed. A record already in
// validating, left by an interrupted attempt, is hashed again from the start.
base::Error PutService::prepareCommit(const std::string& payload_path, Record& record) const {
  if (record.State == v1::state::kReceiving) {
    record.State = std::string(v1::state::kValidating);
    if (base::Error err = Journal.Save(record)) return err;
  }
  base::Result<std::pair<std::string, std::int64_t>> digest = digestFile(payload_path);
  if (!digest) return digest.error();
  if (digest->second == record.Identity.expected_size && digest->first == record.Identity.sha256) {
    record.State = std::string(v1::state::kCommitting);
    return Journal.Save(record);
  }
  // The rejection is saved before the payload is dropped, so a crash in between can't leave a live
  // record whose bytes are gone.
  record.State = std::string(v1::state::kRejected);
  if (base::Error err = Journal.Save(record)) return err;
  (void)cleanup(record.Identity);
  dropPayload(Journal, record.Identity.generation_id);
  return ErrDigestMismatch;
}

// Accepts one window. Order matters: access is checked before anything is created, the path is
// claimed before the window lock is taken, and payload bytes are read only after the offset and
// the space reservation hold. On a conflict under the lock, the result carries the recorded state
// and offset, so the client can see where to resume.
PutAnswer PutService::ServeWindow(const base::Context& ctx, std::string_view client_id,
                                  v1::BufferedReader& payload, const ReadyCallback& ready,
                                  const v1::Request& request) const {
  if (request.operation != v1::op::kPutWindow) {
    return {{}, base::Error::New("not a Vadir PUT window")};
  }
  if (base::Error err = v1::ValidateRequest(request)) return {{}, err};
  const v1::Identity& identity = request.identity;
  base::Result<RepositoryAccess> access =
      authorize(ctx, client_id, identity.logical_repo_id, true);
  if (!access) return {{}, access.error()};
  sweep(ctx, client_id);

  base::Result<Record> created = Journal.Create(identity, v1::direction::kPut);
  if (!created) return {{}, created.error()};
  if (created->State != v1::state::kReceiving) return {ResultOf(*created), ErrOffsetConflict};

  base::Result<std::int64_t> position = Queue.Claim(identity);
  if (!position) return {{}, position.error()};
  // A waiter tries to clear an idle or finished holder and then claims again. The second claim may
  // still not give 0: a generation in place 2 moves to 1 when the holder goes, and is told busy
  // with 1.
  if (*position != 0 && reclaimHolder(ctx, identity, access->RepositoryPath)) {
    position = Queue.Claim(identity);
    if (!position) return {{}, position.error()};
  }
  // The claim has already been stored, so the client keeps its place in line for its next try.
  if (*position != 0) return {{}, NewBusyError(*position)};

  v1::Result result = ResultOf(*created);
  base::Error err = repoworker::WithFileLockContext(
      ctx, base::JoinPath(Journal.Dir(identity.generation_id), kWindowLock), [&]() -> base::Error {
        // The record is loaded again because another window may have finished, or the upload been
        // cancelled, between Create and this lock. With 100 bytes recorded, only a request with
        // offset 100 goes on.
        base::Result<Record> record = requireRecord(identity);
        if (!record) return record.error();
        result = ResultOf(*record);
        if (record->State != v1::state::kReceiving || record->BytesHave != request.offset) {
          return ErrOffsetConflict;
        }
        if (base::Error e = reserve(ctx, *record)) return e;
        // The callback runs before the first payload byte is read, and its error ends the window
        // with the file untouched.
        if (ready) {
          if (base::Error e = ready(result)) return e;
        }
        const std::string path = base::JoinPath(Journal.Dir(identity.generation_id), kPayloadPartial);
        if (base::Error e =
                appendWindow(path, record->BytesHave, request.payload_size, payload, IdleLimit)) {
          return e;
        }
        // The result is refreshed only after the save, so a failed save still reports the old
        // offset. For example, 100 bytes recorded and a window of 50 give 150 once saved.
        record->BytesHave += request.payload_size;
        if (base::Error e = Journal.Save(*record)) return e;
        result = ResultOf(*record);
        if (record->BytesHave == identity.expected_size) {
          // The result is refreshed before the error is returned, so a digest mismatch reaches the
          // client together with the rejected state.
          base::Error e = prepareCommit(path, *record);
          result = ResultOf(*record);
          return e;
        }
        return {};
      });
  return {result, err};
}

PutAnswer PutService::Status(const base::Context& ctx, std::string_view client_id,
                             const v1::Identity& identity) const {
  base::Result<RepositoryAccess> access =
      authorize(ctx, client_id, identity.logical_repo_id, false);
  if (!access) return {{}, access.error()};
  base::Result<Record> record = requireRecord(identity);
  if (!record) return {{}, record.error()};
  return {ResultOf(*record), {}};
}

PutAnswer PutService::Commit(const base::Context& ctx, std::string_view client_id,
                             const v1::Identity& identity) const {
  // Validation comes first because the generation ID is used to build the path of the lock file.
  if (base::Error err = v1::ValidateIdentity(identity)) return {{}, err};
  PutAnswer answer;
  base::Error lock_err = repoworker::WithFileLockContext(
      ctx, base::JoinPath(Journal.Dir(identity.generation_id), kWindowLock), [&]() -> base::Error {
        // The outcome travels in answer, and the callback itself returns no error, so lock_err
        // tells only of trouble with the lock.
        answer = commitLocked(ctx, client_id, identity);
        return {};
      });
  if (lock_err) return {answer.first, lock_err};
  return answer;
}

// Needs the window lock held. It can be repeated after an interruption: a receiving or validating
// record is checked first, a committing one goes straight to the publisher, and a published one
// only has its cleanup finished.
PutAnswer PutService::commitLocked(const base::Context& ctx, std::string_view client_id,
                                   const v1::Identity& identity) const {
  base::Result<RepositoryAccess> access =
      authorize(ctx, client_id, identity.logical_repo_id, true);
  if (!access) return {{}, access.error()};
  base::Result<Record> record = requireRecord(identity);
  if (!record) return {{}, record.error()};
  // The revision is already recorded, so a repeated commit returns it without publishing again and
  // retries the releases.
  if (record->State == v1::state::kPublished) {
    base::Error err = cleanup(identity);
    dropPayload(Journal, identity.generation_id);
    return {ResultOf(*record), err};
  }
  if (record->State == v1::state::kRejected || record->State == v1::state::kCancelled ||
      record->State == v1::state::kLocal) {
    return {ResultOf(*record), base::Error::New("Vadir PUT is terminal")};
  }
  if (base::Error err = reserve(ctx, *record)) return {ResultOf(*record), err};
  base::Result<std::string> payload = Journal.PayloadPath(identity.generation_id);
  if (!payload) return {ResultOf(*record), payload.error()};
  if (record->State == v1::state::kReceiving || record->State == v1::state::kValidating) {
    if (record->BytesHave != identity.expected_size) {
      return {ResultOf(*record), base::Error::New("Vadir PUT is incomplete")};
    }
    if (base::Error err = prepareCommit(*payload, *record)) return {ResultOf(*record), err};
  }
  // The record is passed by reference because the publisher may add the commit base and save it
  // through the journal.
  base::Result<std::int64_t> revision =
      Publisher->PublishVadir(ctx, *record, Journal, access->RepositoryPath, *payload);
  if (!revision) return {ResultOf(*record), revision.error()};
  record->Revision = *revision;
  record->State = std::string(v1::state::kPublished);
  // Published is saved before cleanup and before the payload goes. If the process stops after this
  // save, the next Commit takes the published branch and finishes the rest.
  if (base::Error err = Journal.Save(*record)) return {ResultOf(*record), err};
  base::Error err = cleanup(identity);
  dropPayload(Journal, identity.generation_id);
  return {ResultOf(*record), err};
}

// Returns true only if it ended the upload, as published or cancelled, and saved that. If the
// callback does not run, or a load, lookup or save fails, the answer stays false and the caller
// treats the holder as still active.
bool PutService::cancelIfAbandoned(const base::Context& ctx, const v1::Identity& identity,
                                   const std::string& holder_since,
                                   const std::string& repository_path) const {
  bool changed = false;
  // Idle time counts from the later of the last save and the taking of the path. Saved at 10:00
  // and holder since 10:30, an upload is 15 minutes idle at 10:45, not 45, so a long wait in line
  // is not held against a new holder.
  auto idle = [&](const Record& r) {
    base::Time last = base::ParseRFC3339(r.UpdatedAt).value_or(base::Time());
    if (base::Result<base::Time> since = base::ParseRFC3339(holder_since); since && *since > last) {
      last = *since;
    }
    return now().sub(last) >= AbandonAfter;
  };
  (void)repoworker::TryWithFileLock(
      base::JoinPath(Journal.Dir(identity.generation_id), kWindowLock), [&]() -> base::Error {
        base::Result<std::optional<Record>> stored = Journal.Load(identity.generation_id);
        if (!stored || !*stored) return {};
        Record record = **stored;
        if (record.Direction != v1::direction::kPut || v1::Terminal(record.State) || !idle(record)) {
          return {};
        }
        if (record.State == v1::state::kCommitting) {
          // It may have been committed just before its process ended.
          if (repository_path.empty()) return {};
          // A failed lookup leaves the record alone, since cancelling could disown a commit that
          // exists. A positive revision is adopted as published, and 0 falls through to
          // cancellation.
          base::Result<std::int64_t> found =
              Publisher->FindPublished(ctx, record, repository_path);
          if (!found) return {};
          if (*found > 0) {
            record.Revision = *found;
            record.State = std::string(v1::state::kPublished);
            if (Journal.Save(record)) return {};
            (void)cleanup(record.Identity);
            dropPayload(Journal, identity.generation_id);
            changed = true;
            return {};
          }
        }
        // Cancelled is saved before anything is given up. The queue is left with Withdraw, not
        // Release, because this upload may still be waiting rather than holding the path.
        record.State = std::string(v1::state::kCancelled);
        if (Journal.Save(record)) return {};
        dropPayload(Journal, identity.generation_id);
        (void)Reservations->Release(PutReservationID(identity.generation_id));
        (void)Queue.Withdraw(record.Identity);
        changed = true;
        return {};
      });
  return changed;
}

// Tells whether the holder was cleared, so that claiming again is worthwhile. It works from a
// snapshot of the queue, and cancelIfAbandoned loads the journal record again under the holder's
// lock.
bool PutService::reclaimHolder(const base::Context& ctx, const v1::Identity& waiter,
                               const std::string& repository_path) const {
  base::Result<std::optional<QueueRecord>> queue = Queue.Peek(waiter);
  if (!queue || !*queue) return false;
  // The waiter's repository and path with the holder's generation are enough for the queue, which
  // doesn't look at size or digest.
  v1::Identity holder_id = waiter;
  holder_id.generation_id = (*queue)->Holder;
  base::Result<std::optional<Record>> holder = Journal.Load(holder_id.generation_id);
  if (!holder) return false;
  if (!*holder || v1::Terminal((*holder)->State)) {
    // A holder that is gone or finished no longer needs its path.
    return !Queue.Withdraw(holder_id);
  }
  // A record for another path must not be cancelled on behalf of this waiter.
  if ((*holder)->Identity.logical_repo_id != waiter.logical_repo_id ||
      (*holder)->Identity.logical_path != waiter.logical_path) {
    return false;
  }
  return cancelIfAbandoned(ctx, (*holder)->Identity, (*queue)->HolderSince, repository_path);
}

// Runs as a side task of ServeWindow and reports nothing, so its failures don't stop the upload
// that triggered it.
void PutService::sweep(const base::Context& ctx, std::string_view client_id) const {
  if (!absolute(Journal.Root)) return;
  struct stat root_st{};
  if (::stat(Journal.Root.c_str(), &root_st) != 0) return;
  (void)repoworker::TryWithFileLock(base::JoinPath(Journal.Root, kSweepLock), [&]() -> base::Error {
    const std::string stamp = base::JoinPath(Journal.Root, kSweepStamp);
    struct stat st{};
    if (::stat(stamp.c_str(), &st) == 0) {
      base::Time last = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      // The stamp is read under the sweep lock, so a second process arriving just after a sweep
      // sees the new time and leaves.
      if (now().sub(last) < SweepEvery) return {};
    }
    // The stamp is set before the scan, so a scan that fails also waits for the next interval. Its
    // time comes from now(), the same clock it is later compared with.
    base::Result<base::Fd> touch = base::OpenFile(stamp, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!touch) return {};
    const base::Time t = now();
    timespec times[2] = {{t.unix_seconds(), t.nanos()}, {t.unix_seconds(), t.nanos()}};
    ::futimens(touch->get(), times);
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Journal.Root);
    if (!entries) return {};
    for (const base::DirEntry& e : *entries) {
      // Only directories named by a canonical UUID are taken as generations, which also passes
      // over the lock and stamp files.
      if (!e.is_dir || !base::IsCanonicalUuid(e.name)) continue;
      base::Result<std::optional<Record>> stored = Journal.Load(e.name);
      if (!stored || !*stored || v1::Terminal((*stored)->State)) continue;
      // Left empty when this upload is not the holder, and then idle time counts from its last
      // save alone.
      std::string holder_since;
      base::Result<std::optional<QueueRecord>> queue = Queue.Peek((*stored)->Identity);
      if (queue && *queue && (*queue)->Holder == e.name) holder_since = (*queue)->HolderSince;
      std::string repository_path;
      // Only a committing record needs the repository, to look for its commit. If this client has
      // no access there, the path stays empty and cancelIfAbandoned leaves the record for another
      // sweep.
      if ((*stored)->State == v1::state::kCommitting) {
        base::Result<RepositoryAccess> access =
            authorize(ctx, client_id, (*stored)->Identity.logical_repo_id, false);
        if (access) repository_path = access->RepositoryPath;
      }
      cancelIfAbandoned(ctx, (*stored)->Identity, holder_since, repository_path);
    }
    return {};
  });
}

}  // namespace torvex::whaleworker
