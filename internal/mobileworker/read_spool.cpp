/*
 * Shares disk space between processes by means of directories and locks alone. allocate takes the
 * pool lock, lets sweepReadPool add up what active jobs reserve, and makes a new job directory
 * when the sum still fits. inspectReadJob judges a job by trying its lock: busy means active and
 * counted, obtained means stale and emptied. Close gives up the job's lock before it takes the
 * pool's, then sweeps, which removes the job just ended. readBoundWriter works apart from the pool
 * and caps what reaches a sink.
 */
#include "internal/mobileworker/read_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/temp_paths.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::mobileworker {

namespace storage = publicshares::storage;

namespace {

constexpr std::string_view kReservedName = "reserved";
constexpr std::string_view kPayloadName = "payload";
// The largest int64 has 19 digits, so any reservation allocate writes fits well within this.
constexpr std::size_t kReservedMaxBytes = 32;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

const base::Error errReadOverflow = base::Error::New("read reservations overflow");
const base::Error errBudgetExhausted = base::Error::New("mobile read spool budget exhausted");
const base::Error errUnknownPoolEntry = base::Error::New("unknown mobile read pool entry");
const base::Error errUnknownJobContents = base::Error::New("unknown read job contents");
const base::Error errUnsafeJobContents = base::Error::New("unsafe read job contents");
const base::Error errUnsafeReservation = base::Error::New("unsafe read reservation");
const base::Error errInvalidReservation = base::Error::New("invalid read reservation");

// Tells a lock held elsewhere from a real failure. ownReadPool retries on it, and inspectReadJob
// takes it as the sign of an active job.
bool lockBusy(const base::Error& err) {
  const int errnum = base::ErrnoOf(err);
  return errnum == EWOULDBLOCK || errnum == EAGAIN;
}

std::string poolRoot(const std::string& root) { return root.empty() ? tempRoot() : root; }

// Creates `dir` and its missing parents with mode 0700.
base::Error makeDirs(const std::string& dir) {
  struct stat st {};
  // Whatever already stands at the path ends the recursion, with its type and mode left as they
  // are.
  if (::lstat(dir.c_str(), &st) == 0) return {};
  const std::string parent = base::DirPath(dir);
  if (!parent.empty() && parent != dir) {
    if (base::Error err = makeDirs(parent)) return err;
  }
  // EEXIST is no failure: another process may have made the directory since the lstat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SystemError("mkdir " + dir, errno);
  }
  return {};
}

// Matches the names allocate gives. sweepReadPool asks this before it looks inside a directory, so
// one with another name is never emptied.
bool validJobName(std::string_view name) {
  return name.starts_with(kReadJobPrefix) &&
         base::IsCanonicalUuid(name.substr(kReadJobPrefix.size()));
}

// Removes the job directory `name` of the pool, emptied by its inspection.
base::Error removeJobDir(const storage::Owner& pool, const std::string& name) {
  // AT_REMOVEDIR fails on a directory that still has entries, so nothing unexpected is lost here.
  // One already gone counts as removed.
  if (::unlinkat(pool.dir().fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + base::JoinPath(pool.dir().root(), name), errno);
  }
  return {};
}

}  // namespace

readSpool::readSpool(std::string root, std::int64_t max_bytes, SpaceCheck check_space)
    : root_(std::move(root)), max_bytes_(max_bytes), check_space_(std::move(check_space)) {}

// The result is dropped here; a caller that needs to know whether the cleanup worked calls Close
// itself.
readSpool::~readSpool() { (void)Close(); }

base::Error readSpool::reserve(const base::Context& ctx, std::int64_t size) {
  // A spool holds one job at a time, and a valid file_ marks it as taken. Size 0 is allowed and
  // still makes a job.
  if (file_.valid() || size < 0 || max_bytes_ < 0) return ErrReadStorage;
  if (base::Error err = allocate(ctx, size)) {
    return base::Error::Wrapping(ErrReadStorage, ErrReadStorage.text() + ": " + err.text());
  }
  return {};
}

base::Error readSpool::Close() {
  if (!file_.valid()) return {};
  // A failed close of the payload is recorded but does not keep the job from being released.
  std::vector<base::Error> errors{file_.close()};
  if (release_) {
    // Moved out and cleared before the call, so the release runs once per job.
    std::function<base::Error()> release = std::move(release_);
    release_ = nullptr;
    errors.push_back(release());
  }
  return base::Error::Join(errors);
}

base::Error readSpool::allocate(const base::Context& ctx, std::int64_t size) {
  const std::string pool_dir = base::JoinPath(poolRoot(root_), kReadPoolName);
  if (base::Error err = makeDirs(pool_dir)) return err;
  base::Result<storage::Owner> pool = ownReadPool(ctx, pool_dir);
  if (!pool) return pool.error();
  // Holds the pool lock until allocate returns, on whichever path. Sweep, budget check and job
  // creation thus form one step; without that, two processes could both claim the same remaining
  // bytes.
  struct PoolRelease {
    storage::Owner& owner;
    ~PoolRelease() { (void)owner.Close(); }
  } pool_release{*pool};

  base::Result<std::int64_t> used = sweepReadPool(ctx, *pool);
  if (!used) return used.error();
  // Subtracting keeps the test itself from overflowing, and makes the sums below valid.
  if (size > kMaxInt64 - *used) return errReadOverflow;
  // The budget may be filled exactly: with 70 of 100 bytes reserved, 30 more are admitted and 31
  // refused.
  if (max_bytes_ > 0 && *used + size > max_bytes_) return errBudgetExhausted;
  // Active jobs count with their whole reservation, however little they have written so far,
  // because the rest is still to come.
  const base::Error space = check_space_ ? check_space_(pool_dir, size + *used)
                                         : storage::RequireSpace(pool_dir, size + *used);
  if (space) return space;

  base::Result<base::Uuid> id = base::NewRandomUuid();
  if (!id) return id.error();
  const std::string name = std::string(kReadJobPrefix) + id->to_string();
  base::Error made;
  // Repeats an interrupted call and nothing else; a name that already exists is returned as an
  // error.
  do {
    made = pool->dir().mkdir(name, 0700);
  } while (made && base::ErrnoOf(made) == EINTR);
  if (made) return made;
  // Locked while the pool lock is still held, so no sweep can meet the new directory unlocked and
  // remove it as stale.
  base::Result<storage::Owner> job = storage::Own(base::JoinPath(pool_dir, name));
  if (!job) return job.error();
  // From here on a failure releases the job's lock; the next sweep removes
  // what was made.
  base::Result<base::Fd> reserved =
      job->dir().open(kReservedName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!reserved) {
    (void)job->Close();
    return reserved.error();
  }
  // Bare digits without a line end, the form inspectReadJob parses.
  base::Error wrote = base::WriteAll(reserved->get(), std::to_string(size));
  base::Error closed = reserved->close();
  if (wrote || closed) {
    (void)job->Close();
    return wrote ? wrote : closed;
  }
  base::Result<base::Fd> payload =
      job->dir().open(kPayloadName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!payload) {
    (void)job->Close();
    return payload.error();
  }
  file_ = std::move(*payload);
  // std::function demands a copyable target; the shared pointer provides that whatever Owner
  // itself allows.
  auto job_owner = std::make_shared<storage::Owner>(std::move(*job));
  // The job's lock goes first, or the sweep would still find the job active and keep it. The
  // background context lets the cleanup run even when the download's own context has ended. If the
  // pool cannot be taken, the unlocked job stays on disk for a later sweep.
  release_ = [job_owner, pool_dir]() -> base::Error {
    std::vector<base::Error> errors{job_owner->Close()};
    base::Result<storage::Owner> owner = ownReadPool(base::Background(), pool_dir);
    if (!owner) {
      errors.push_back(owner.error());
      return base::Error::Join(errors);
    }
    base::Result<std::int64_t> swept = sweepReadPool(base::Background(), *owner);
    errors.push_back(owner->Close());
    if (!swept) errors.push_back(swept.error());
    for (const base::Error& err : errors) {
      if (err) return err;
    }
    return {};
  };
  return {};
}

// Time is checked after a failed attempt, so at least one is made. When the time is up the caller
// gets the busy error itself; an error from the wait is returned at once.
base::Result<storage::Owner> ownReadPool(const base::Context& ctx, const std::string& pool) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    base::Result<storage::Owner> owner = storage::Own(pool);
    if (owner || !lockBusy(owner.error())) return owner;
    if (std::chrono::steady_clock::now() - first >= std::chrono::seconds(5)) return owner;
    if (base::Error err = ctx.wait_for(std::chrono::milliseconds(10))) return base::Fail(err);
  }
}

// Stops at the first entry it cannot account for, since a total that left it out could admit too
// much. Stale jobs removed before that point stay removed.
base::Result<std::int64_t> sweepReadPool(const base::Context& ctx, const storage::Owner& pool) {
  base::Result<std::vector<std::string>> names = storage::ListNames(pool.dir());
  if (!names) return base::Fail(names.error());
  std::int64_t used = 0;
  for (const std::string& name : *names) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    if (name == storage::kMaintenanceLock) continue;
    base::Result<struct stat> st = pool.dir().stat(name);
    if (!st || !S_ISDIR(st->st_mode) || !validJobName(name)) return base::Fail(errUnknownPoolEntry);
    base::Result<std::optional<std::int64_t>> job =
        inspectReadJob(base::JoinPath(pool.dir().root(), name));
    if (!job) return base::Fail(base::Wrapf(job.error(), "read spool {}: {}", name));
    // No value means the job was stale and its files are gone, which leaves the empty directory to
    // remove.
    if (!job->has_value()) {
      if (base::Error err = removeJobDir(pool, name)) return base::Fail(err);
      continue;
    }
    if (**job > kMaxInt64 - used) return base::Fail(errReadOverflow);
    used += **job;
  }
  return used;
}

// Holding the job's lock is what makes a job active, so no process id or age is consulted. Names
// and types are checked for the whole directory before the first file is deleted.
base::Result<std::optional<std::int64_t>> inspectReadJob(const std::string& job) {
  base::Result<storage::Owner> owner = storage::Own(job);
  if (!owner && !lockBusy(owner.error())) return base::Fail(owner.error());
  const bool active = !owner;
  // A busy lock yields no Owner to borrow the directory from, so it is opened separately and kept
  // here for as long as `dir` refers to it.
  std::optional<base::ConfinedDir> opened;
  if (active) {
    base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(job);
    if (!dir) return base::Fail(dir.error());
    opened = std::move(*dir);
  }
  const base::ConfinedDir& dir = active ? *opened : owner->dir();

  base::Result<std::vector<std::string>> names = storage::ListNames(dir);
  if (!names) return base::Fail(names.error());
  std::int64_t payload_size = 0;
  for (const std::string& name : *names) {
    if (name != storage::kMaintenanceLock && name != kReservedName && name != kPayloadName) {
      return base::Fail(errUnknownJobContents);
    }
    base::Result<struct stat> st = dir.stat(name);
    if (!st) {
      if (st.error().is(base::ErrNotExist)) continue;  // a stale job's removal in between
      if (base::ErrnoOf(st.error()) == ELOOP) return base::Fail(errUnsafeJobContents);
      return base::Fail(st.error());
    }
    if (!S_ISREG(st->st_mode)) return base::Fail(errUnsafeJobContents);
    if (name == kPayloadName) payload_size = st->st_size;
  }

  // allocate finishes the reservation before it lets go of the pool lock, so an active job without
  // a regular, short one is refused. The payload may not exceed it: with "5" reserved, 5 bytes on
  // disk pass and 6 do not.
  if (active) {
    base::Result<struct stat> st = dir.stat(kReservedName);
    if (!st || !S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kReservedMaxBytes)) {
      return base::Fail(errUnsafeReservation);
    }
    base::Result<base::Fd> file = dir.open(kReservedName, O_RDONLY | O_NOFOLLOW);
    if (!file) return base::Fail(errUnsafeReservation);
    base::Result<std::string> text = base::ReadAll(file->get(), kReservedMaxBytes + 1);
    if (!text) return base::Fail(text.error());
    std::optional<std::int64_t> reserved = base::ParseDecimalInt64(*text);
    if (!reserved || *reserved < 0 || *reserved < payload_size) {
      return base::Fail(errInvalidReservation);
    }
    return std::optional<std::int64_t>(*reserved);
  }

  // The lock file goes last, while its lock is still held. A failed removal does not stop the
  // others, and the errors are joined after the lock is closed.
  std::vector<base::Error> errors;
  for (std::string_view name : {kPayloadName, kReservedName, std::string_view(storage::kMaintenanceLock)}) {
    base::Result<storage::SweepResult> removed = storage::RemoveRegular(dir, std::string(name));
    if (!removed) errors.push_back(removed.error());
  }
  errors.push_back(owner->Close());
  if (base::Error err = base::Error::Join(errors)) return base::Fail(err);
  return std::optional<std::int64_t>();
}

// A write that does not fit is refused whole, not cut to the remaining bytes. Once err_ is set
// `dst_` is not called again, and a write that `dst_` fails does not count in written_.
base::Error readBoundWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  if (static_cast<std::uint64_t>(bytes.size()) > static_cast<std::uint64_t>(remaining_)) {
    err_ = ErrReadLimit;
    return err_;
  }
  if (base::Error err = dst_(bytes)) {
    err_ = err;
    return err_;
  }
  remaining_ -= static_cast<std::int64_t>(bytes.size());
  written_ += static_cast<std::int64_t>(bytes.size());
  return {};
}

}  // namespace torvex::mobileworker
