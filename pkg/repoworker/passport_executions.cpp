/*
 * Keeps one JSON record for each lock acquisition and moves it through armed, started, closing and
 * closed, so a lock can still be settled after the process taking it has died. A ticket arms the
 * record, admission of the SVN lock request marks it started with the executor's process id, and
 * settling, expiry or reaping closes it and releases the matching lock. Records sit in a registry
 * beside the repositories and are changed only under the acquisition's own file lock. They also
 * carry the repository's UUID, so an old record does not act on a repository that replaced the
 * first.
 */
#include "pkg/repoworker/passport_executions.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/control/v1/passport_execution.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/lock_release_path.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/passport_preparations.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

// Compared by identity in Handle, which answers that the outcome is uncertain. The record stays in
// the closing state, so a later settle or reap can finish it.
const base::Error errExecutionRunning = base::Error::New("acquisition executor has not finished");

namespace {

using Answer = std::pair<v1::Result, base::Error>;

constexpr std::size_t kRecordLimit = 16384;
constexpr std::size_t kCommentLimit = 4096;
// These words are stored in the records. Renaming one makes existing records unreadable, because
// parseExecution refuses a state isState does not know.
constexpr std::string_view kArmed = "armed";
constexpr std::string_view kStarted = "started";
constexpr std::string_view kClosing = "closing";
constexpr std::string_view kClosed = "closed";

// Signal 0 only probes. A process that exists but may not be signalled (EPERM) counts as alive,
// since only ESRCH proves it gone. Ids below 2 mean no executor, and kill would read 0 as the
// caller's process group.
bool alive(std::int64_t pid) {
  return pid >= 2 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// An existing directory is accepted but must pass the same test as a new one: not a link, and no
// rights for group or others. Mode 0750 fails, because 0750 & 077 is 050. The parent is synced so
// that a new entry survives a crash.
base::Error privateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SystemError("mkdir " + dir, errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error::New("unsafe acquisition directory");
  }
  return durable::SyncDirectory(base::DirPath(dir));
}

// For a repository /srv/repos/R this gives /srv/repos, then the registry's name, then R.
std::string executionDirectory(const std::string& repository) {
  const std::string repo = base::CleanPath(repository);
  return base::JoinPath(base::JoinPath(base::DirPath(repo), kPassportExecutionRegistry),
                        base::BasePath(repo));
}

bool isState(std::string_view s) {
  return s == kArmed || s == kStarted || s == kClosing || s == kClosed;
}

// Decoded only to tell an absent executor field from a stored 0, which the plain integer in the
// record cannot show.
struct executorProbe {
  std::optional<std::int64_t> executor_pid;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("executor_pid", &executorProbe::executor_pid)};
  }
};

}  // namespace

// Insists on the canonical form because the whole comment is later compared as text with the
// record and the lock. The hard expiry may lie at most 24 hours after issue: exactly 24 hours
// passes, one second more does not.
base::Result<passport::Metadata> executionMetadata(std::string_view comment) {
  auto [m, found] = passport::ParseComment(comment);
  if (!found || !passport::IsCanonicalComment(comment) || comment.size() > kCommentLimit) {
    return base::Fail(base::Error::New("invalid acquisition metadata"));
  }
  if (m.acquisition_id.empty() || !passport::HasCanonicalIdentity(m)) {
    return base::Fail(base::Error::New("invalid acquisition identity"));
  }
  if (!passport::HasConsistentLifetime(m) ||
      m.hard_expires_at.utc.sub(m.issued_at.utc) > std::chrono::hours(24)) {
    return base::Fail(base::Error::New("invalid acquisition lifetime"));
  }
  return m;
}

// An absent file is accepted, since the lock and the record may not have been created yet. lstat
// shows a link as a link, so it fails the regular-file test; mode 0640 fails because 0640 & 077 is
// 040.
base::Error privateExecutionFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SystemError("lstat " + path, errno);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error::New("unsafe acquisition file");
  }
  return {};
}

// A missing record passes the first check and fails at the open; Handle recognises that not-found
// error and creates the record.
base::Result<passportExecution> readExecution(const std::string& path) {
  if (base::Error err = privateExecutionFile(path)) return base::Fail(err);
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  // Asks for one byte more than allowed, so a record of exactly 16384 bytes passes while a longer
  // one arrives as 16385 and is refused as oversized.
  base::Result<std::string> text = base::ReadAll(fd->get(), kRecordLimit + 1);
  if (!text) return base::Fail(text.error());
  return parseExecution(*text);
}

base::Result<passportExecution> parseExecution(std::string_view text) {
  if (text.size() > kRecordLimit) {
    return base::Fail(base::Error::New("oversized acquisition record"));
  }
  executorProbe probe;
  if (base::Error err = base::json::Decode(text, probe, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  if (!probe.executor_pid) return base::Fail(base::Error::New("missing acquisition executor field"));
  passportExecution r;
  if (base::Error err = base::json::Decode(text, r, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  base::Result<passport::Metadata> m = executionMetadata(r.comment);
  // The expiry is stored both in the comment and as a field, and the two must agree because later
  // decisions read the field. A realm in the comment is optional but must match when given.
  if (!m || r.schema != kPassportExecutionSchema ||
      (!m->realm_id.empty() && m->realm_id != r.realm_id) || r.expires_at != m->expires_at.utc) {
    return base::Fail(base::Error::New("invalid acquisition record"));
  }
  if (!isState(r.state)) return base::Fail(base::Error::New("unknown acquisition state"));
  // Ties executor and token to the state. An armed record has neither, a started one has a process
  // id of at least 2, and a token needs an executor. Closing with executor 0 and no token is
  // valid: it was armed and then settled before a lock request came. Closing with executor 0 and a
  // token is not.
  const bool executor_ok =
      r.executor_pid >= 0 && r.executor_pid != 1 &&
      (r.state != kArmed || (r.executor_pid == 0 && r.observed_token.empty())) &&
      (r.state != kStarted || r.executor_pid >= 2) &&
      (r.observed_token.empty() || r.state == kStarted || r.executor_pid != 0);
  if (!executor_ok) return base::Fail(base::Error::New("invalid acquisition executor"));
  for (const std::string* id : {&r.client_id, &r.realm_id, &r.repo_id, &r.repository_uuid}) {
    if (base::Result<base::Uuid> u = base::ParseUuid(*id); !u) return base::Fail(u.error());
  }
  // Path and token are later passed to the lock authority, so they are validated on each read of a
  // record.
  if (base::Error err = validateLockReleasePath(r.path)) return base::Fail(err);
  if (!r.observed_token.empty()) {
    if (base::Error err = validateObservedLockID(r.observed_token)) return base::Fail(err);
  }
  return r;
}

// Runs `action` with the record's path while `locking` holds the acquisition's lock file. The id
// becomes a file name, so only a canonical UUID is accepted, which also gives an acquisition a
// single spelling and thus a single lock.
base::Error withExecutionLocker(const std::string& repository, const std::string& id,
                                ExecutionLocking locking,
                                const std::function<base::Error(const std::string&)>& action) {
  if (!base::IsCanonicalUuid(id)) return base::Error::New("invalid acquisition ID");
  const std::string dir = executionDirectory(repository);
  // mkdir creates one level at a time, so the registry must exist before the repository's
  // directory in it.
  if (base::Error err = privateDirectory(base::DirPath(dir))) return err;
  if (base::Error err = privateDirectory(dir)) return err;
  const std::string lock = base::JoinPath(dir, id + ".lock");
  const std::string record = base::JoinPath(dir, id + ".json");
  // Both files are checked before the locking function gets to open either.
  if (base::Error err = privateExecutionFile(lock)) return err;
  if (base::Error err = privateExecutionFile(record)) return err;
  return locking(lock, [&] { return action(record); });
}

base::Result<std::string> executionRepositoryUUID(const std::string& repository) {
  base::Result<std::string> text = readWholeFile(base::JoinPath(repository, "db/uuid"));
  if (!text) return base::Fail(text.error());
  // Only the first line is the UUID. Without a newline find returns npos and substr takes the
  // whole text.
  std::string first = text->substr(0, text->find('\n'));
  if (!base::IsCanonicalUuid(first)) return base::Fail(base::Error::New("invalid FSFS UUID"));
  return first;
}

base::Error checkExecutionGuardExecutable(const std::string& guard) {
  if (!base::IsAbsolute(guard)) return base::Error::New("absolute execution guard required");
  if (CheckLockGuardExecutable(guard)) {
    return base::Error::New("execution guard v2 is not installed");
  }
  return {};
}

// The caller must hold the acquisition's file lock; `r` is changed in place and saved at each
// step. An empty `generation` means the repository has no UUID file. Closing a closed record does
// nothing, so a settle may be repeated.
base::Error PassportExecutions::closeExecution(const base::Context& ctx,
                                               const std::string& record_path,
                                               passportExecution& r,
                                               const std::string& generation) const {
  if (r.state == kClosed) return {};
  // Saved before the SVN lock is looked at. Admission demands an armed record, so no new executor
  // can start from here on, and an interrupted close can be resumed.
  r.state = std::string(kClosing);
  if (base::Error err = atomicJSON(record_path, r)) return err;
  // When the UUIDs differ, the lock now on the path belongs to another repository, so it is left
  // alone and only the executor is waited for.
  if (!generation.empty() && r.repository_uuid == generation) {
    base::Result<std::optional<svnAdminLock>> lock =
        Authority.Locks.inspectSVNLock(ctx, r.repo_id, r.path);
    if (!lock) return lock.error();
    const bool matches = *lock && (*lock)->Owner == r.client_id && (*lock)->Comment == r.comment;
    // An admitted executor left a lock with this client and this exact comment, so its token is
    // taken as the acquisition's own. It is saved before the release, so a repeat after a crash
    // still knows which lock was meant.
    if (r.observed_token.empty() && matches && r.executor_pid >= 2) {
      r.observed_token = (*lock)->Token;
      if (base::Error err = atomicJSON(record_path, r)) return err;
    }
    // With no token seen, a live executor may still take the lock; closing now would leave that
    // lock without an open record.
    if (r.observed_token.empty() && alive(r.executor_pid)) return errExecutionRunning;
    // Only the recorded token is released. If the record holds token A and the path now carries B,
    // B stays and the record closes.
    if (matches && (*lock)->Token == r.observed_token) {
      if (base::Error err =
              Authority.Locks.unlockIfCurrent(ctx, r.repo_id, r.path, r.client_id, r.observed_token)) {
        return err;
      }
    }
  } else if (alive(r.executor_pid)) {
    return errExecutionRunning;
  }
  r.state = std::string(kClosed);
  return atomicJSON(record_path, r);
}

// Checks run from the ticket itself to the session's rights and then to the record. `refuse`
// builds an answer the client can act on, while `fail` returns a plain error. An expiry ends
// early; arming also needs the repository's lock hooks in place before the record is touched.
Answer PassportExecutions::Handle(const base::Context& ctx, const Session& session,
                                  const v1::Ticket& ticket) const {
  auto fail = [](base::Error err) { return Answer{v1::Result{}, std::move(err)}; };
  if (base::Error err = session.Validate()) return fail(err);
  if (base::Error err = ticket.Validate()) return fail(err);
  if (ticket.client_id != session.ClientID) {
    return fail(base::Error::New("acquisition actor mismatch"));
  }
  const bool arm = ticket.type == v1::kArmPassportAcquisition;
  const bool settle = ticket.type == v1::kSettlePassportAcquisition;
  const bool expire = ticket.type == v1::kExpirePassportPath;
  if (!arm && !settle && !expire) return fail(base::Error::New("invalid acquisition request type"));
  v1::PassportExecutionPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return fail(err);
  auto refuse = [&](std::string_view key) { return preparationError(key, now(), ticket); };
  // Settling asks only for an active client and realm, so a client that has lost write access can
  // still clean up its own acquisition.
  base::Error denied = settle ? Authority.authorizePassportCleanup(session)
                              : Authority.authorizeAccess(session, true, p.repo_id);
  if (denied) return refuse("passport.replacement_denied");
  base::Result<std::string> repository = Authority.Locks.repositoryPath(p.repo_id, p.path);
  if (!repository) return fail(repository.error());
  auto success = [&](std::string_view state) {
    return v1::NewSuccessResult(
        ticket.operation_id, ticket.request_id, ticket.type,
        v1::PassportExecutionResult{p.repo_id, p.path, expire ? std::string() : p.comment,
                                    std::string(state)},
        now());
  };
  // Comes before the comment is parsed, because an expiry works from the comment on the lock
  // itself; the result therefore carries an empty one.
  if (expire) {
    if (base::Error err = ExpirePath(ctx, p.repo_id, p.path)) return fail(err);
    return success(v1::kPassportChecked);
  }

  base::Result<passport::Metadata> m = executionMetadata(p.comment);
  if (!m || (!m->realm_id.empty() && m->realm_id != session.RealmID)) {
    return refuse("passport.replacement_denied");
  }
  if (arm) {
    constexpr std::string_view kUnavailable = "passport.replacement_unavailable";
    if (checkExecutionGuardExecutable(GuardExecutable)) return refuse(kUnavailable);
    base::Result<std::vector<LockGuardStatus>> hooks =
        InspectLockGuards(*repository, GuardExecutable);
    if (!hooks) return refuse(kUnavailable);
    bool foreign = false;
    bool missing = false;
    for (const LockGuardStatus& h : *hooks) {
      foreign = foreign || h.State == "foreign";
      missing = missing || h.State == "missing";
    }
    // One foreign hook rules out installing, so a mix of foreign and missing hooks is left as
    // found. After an installation the hooks are inspected again, since the loop below must see
    // them all as installed.
    if (!foreign && missing) {
      if (InstallLockGuards(*repository, GuardExecutable)) return refuse(kUnavailable);
      hooks = InspectLockGuards(*repository, GuardExecutable);
      if (!hooks) return refuse(kUnavailable);
    }
    for (const LockGuardStatus& h : *hooks) {
      if (h.State != "installed") return refuse(kUnavailable);
    }
  }
  base::Result<std::string> generation = executionRepositoryUUID(*repository);
  if (!generation) return fail(generation.error());

  base::Error step = withExecutionLocker(
      *repository, m->acquisition_id, &WithFileLock, [&](const std::string& record_path) {
        if (base::Error err = ctx.err()) return err;
        const base::Time t = now();
        base::Result<passportExecution> stored = readExecution(record_path);
        passportExecution r;
        // An existing record wins over the request. Otherwise one is built from the request, and
        // read errors other than not-found end the step, so an unreadable record is not
        // overwritten.
        if (stored) {
          r = *stored;
        } else if (stored.error().is(base::ErrNotExist)) {
          r.schema = std::string(kPassportExecutionSchema);
          r.repo_id = p.repo_id;
          r.repository_uuid = *generation;
          r.client_id = session.ClientID;
          r.realm_id = session.RealmID;
          r.path = p.path;
          r.comment = p.comment;
          r.expires_at = m->expires_at.utc;
          // A settle that arrives before its arm stores a closed record. An arm that comes later
          // with the same acquisition id then finds it and is refused as stale. An already expired
          // request is stored closed too.
          r.state = std::string(settle || !(t < r.expires_at) ? kClosed : kArmed);
          // Allows the issuer's clock to run up to 60 seconds ahead and an expiry up to 24 hours
          // away. Checked before the write, so a refused arm leaves no record.
          if (arm && (m->issued_at.utc > t.add(std::chrono::seconds(60)) ||
                      m->expires_at.utc > t.add(std::chrono::hours(24)))) {
            return ErrPassportReplacementDenied;
          }
          if (base::Error err = atomicJSON(record_path, r)) return err;
        } else {
          return stored.error();
        }
        // Reusing an acquisition id for another path, comment, client or realm is refused, even if
        // the stored record is already closed.
        if (r.repo_id != p.repo_id || r.client_id != session.ClientID ||
            r.realm_id != session.RealmID || r.path != p.path || r.comment != p.comment) {
          return ErrPassportReplacementDenied;
        }
        if (settle) return closeExecution(ctx, record_path, r, *generation);
        // An armed record has had no executor admitted, so it can be closed without looking for a
        // lock to release.
        if (r.state == kArmed && !(t < r.expires_at)) {
          r.state = std::string(kClosed);
          if (base::Error err = atomicJSON(record_path, r)) return err;
        }
        // Arming may be repeated while the record is still armed and unexpired. Once it is
        // started, closing or closed, or the repository's UUID has changed, the answer is stale.
        if (r.repository_uuid == *generation && r.state == kArmed && t < r.expires_at) return base::Error{};
        return ErrPassportReplacementStale;
      });
  if (!step) return success(arm ? v1::kPassportArmed : v1::kPassportClosed);
  if (step.is(ErrPassportReplacementDenied)) return refuse("passport.replacement_denied");
  if (step.is(ErrPassportReplacementStale)) return refuse("passport.preparation_aborted");
  if (step.is(errExecutionRunning)) return refuse("passport.replacement_uncertain");
  return fail(step);
}

// Expects five arguments: repository, path with a leading slash, client id, lock comment and the
// force flag. Success is returned only once the record names the executor, so a lock admitted for
// an acquisition has a started record behind it.
base::Error AdmitPassportExecution(const std::vector<std::string>& args, pid_t parent,
                                   base::Time now) {
  // The force flag is checked before the comment, so locks without a passport may not be forced
  // either.
  if (args.size() != 5 || args[4] != "0") return base::Error::New("force lock is forbidden");
  const std::string& comment = args[3];
  auto [found_meta, found] = passport::ParseComment(comment);
  // Locks that carry no acquisition id have no record and are admitted as they are.
  if (!found || found_meta.acquisition_id.empty()) return {};
  base::Result<passport::Metadata> m = executionMetadata(comment);
  if (!m) return m.error();
  const std::string& hook_path = args[1];
  // A parent id of 1 means the calling process is gone and its child was adopted; there would be
  // no executor to watch, and parseExecution refuses that id in a record.
  if (parent <= 1 || !base::IsAbsolute(args[0]) || !hook_path.starts_with("/")) {
    return base::Error::New("invalid SVN executor");
  }
  const std::string repository = base::CleanPath(args[0]);
  const std::string repo_id = base::BasePath(repository);
  if (base::Result<base::Uuid> u = base::ParseUuid(repo_id); !u) return u.error();
  base::Result<std::string> generation = executionRepositoryUUID(repository);
  if (!generation) return generation.error();
  return withExecutionLocker(
      repository, m->acquisition_id, &WithFileLock, [&](const std::string& record_path) {
        base::Result<passportExecution> stored = readExecution(record_path);
        if (!stored) return stored.error();
        passportExecution& r = *stored;
        // The record holds the path without its leading slash, so "/a/b.bin" is compared as
        // "a/b.bin". Requiring the armed state admits a record once: a second lock request with
        // the same comment finds it started.
        if (r.state != kArmed || r.repository_uuid != *generation || r.client_id != args[2] ||
            r.path != hook_path.substr(1) || r.comment != comment || r.repo_id != repo_id) {
          return base::Error::New("acquisition is not armed for this SVN request");
        }
        if (now < r.expires_at) {
          r.state = std::string(kStarted);
          r.executor_pid = parent;
          return atomicJSON(record_path, r);
        }
        // No executor was admitted, so the record goes straight to closed, and the lock request is
        // still refused.
        r.state = std::string(kClosed);
        if (base::Error err = atomicJSON(record_path, r)) return err;
        return base::Error::New("acquisition expired");
      });
}

// Releases the lock on a path once its passport has run out. An unlocked path, a comment that is
// no passport and one with an inconsistent lifetime or identity all count as success and leave
// things unchanged.
base::Error PassportExecutions::ExpirePath(const base::Context& ctx, const std::string& repo_id,
                                           const std::string& path) const {
  base::Result<std::optional<svnAdminLock>> lock = Authority.Locks.inspectSVNLock(ctx, repo_id, path);
  if (!lock) return lock.error();
  if (!*lock) return {};
  auto [m, found] = passport::ParseComment((*lock)->Comment);
  if (!found || !passport::HasConsistentLifetime(m) || !passport::HasParseableIdentity(m)) {
    return {};
  }
  const base::Time t = now();
  // Reaching either expiry is enough, and the moment of expiry already counts: with the clock
  // equal to expires_at the comparison is false and the release goes on.
  if (t < m.expires_at.utc && t < m.hard_expires_at.utc) return {};
  // Without an acquisition id there is no record to close, so owner and token alone identify the
  // lock to release.
  if (m.acquisition_id.empty()) {
    return Authority.Locks.unlockIfCurrent(ctx, repo_id, path, (*lock)->Owner, (*lock)->Token);
  }
  base::Result<std::string> repository = Authority.Locks.repositoryPath(repo_id, path);
  if (!repository) return repository.error();
  base::Result<std::string> generation = executionRepositoryUUID(*repository);
  if (!generation) return generation.error();
  return withExecutionLocker(
      *repository, m.acquisition_id, &WithFileLock, [&](const std::string& record_path) {
        base::Result<passportExecution> stored = readExecution(record_path);
        if (!stored) return stored.error();
        passportExecution& r = *stored;
        // The SVN lock was read before the file lock was taken, so the record must describe that
        // same lock before it is closed. A missing record is an error here, not a reason to
        // unlock.
        if (r.client_id != (*lock)->Owner || r.path != path || r.comment != (*lock)->Comment ||
            r.repo_id != repo_id) {
          return base::Error::New("expiry acquisition mismatch");
        }
        // The clock is read again because waiting for the file lock takes time.
        if (now() < r.expires_at) return base::Error{};
        return closeExecution(ctx, record_path, r, *generation);
      });
}

// Goes through the whole registry and gathers failures, so trouble in one repository does not keep
// the others from being reaped. Without a registry there is nothing to do, and only a cancelled
// context is reported.
base::Error PassportExecutions::Reap(const base::Context& ctx) const {
  const std::string registry =
      base::JoinPath(base::CleanPath(Authority.Locks.RepositoriesRoot), kPassportExecutionRegistry);
  struct stat st {};
  if (::lstat(registry.c_str(), &st) != 0) {
    if (errno == ENOENT) return ctx.err();
    return base::SystemError("lstat " + registry, errno);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error::New("unsafe acquisition registry");
  }
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(registry);
  if (!entries) return entries.error();
  std::vector<base::Error> failures;
  for (const base::DirEntry& e : *entries) {
    // Cancellation ends the loop, but the failures gathered so far are returned with it.
    if (base::Error err = ctx.err()) {
      failures.push_back(err);
      break;
    }
    // Only directories belong in the registry; a stray file is reported by name and left where it
    // is.
    base::Error err = e.is_dir ? ReapRepository(ctx, e.name)
                               : base::Errorf("unexpected acquisition registry entry {}", e.name);
    if (err) failures.push_back(base::Wrapf(err, "{}: {}", e.name));
  }
  return failures.empty() ? base::Error{} : base::Error::Join(failures);
}

base::Error PassportExecutions::ReapRepository(const base::Context& ctx,
                                               const std::string& repo_id) const {
  // Any valid path: only the id and the settings are checked.
  base::Result<std::string> repository = Authority.Locks.repositoryPath(repo_id, "x");
  if (!repository) return repository.error();
  const std::string dir = executionDirectory(*repository);
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // No directory means no acquisition was recorded for this repository.
    if (entries.error().is(base::ErrNotExist)) return {};
    return entries.error();
  }
  std::vector<base::Error> failures;
  for (const base::DirEntry& e : *entries) {
    // Lock files share the directory and are passed over. Cutting the five characters of ".json"
    // leaves the id, which withExecutionLocker then checks.
    if (!e.name.ends_with(".json")) continue;
    if (base::Error err = ctx.err()) {
      failures.push_back(err);
      break;
    }
    const std::string id = e.name.substr(0, e.name.size() - 5);
    base::Error err = withExecutionLocker(
        *repository, id, &TryWithFileLock, [&](const std::string& record_path) {
          base::Result<passportExecution> stored = readExecution(record_path);
          if (!stored) return stored.error();
          passportExecution& r = *stored;
          base::Result<passport::Metadata> m = executionMetadata(r.comment);
          // The file lock was chosen by file name, so the comment must carry the same id;
          // otherwise the record would be changed under the wrong lock.
          if (r.repo_id != repo_id || !m || m->acquisition_id != id) {
            return base::Error::New("acquisition filename/scope mismatch");
          }
          if (r.state == kClosed) return base::Error{};
          // Armed and started records are left until they expire. A closing one is taken up at
          // once, whatever its expiry, because the decision to close it has already been made.
          if ((r.state == kArmed || r.state == kStarted) && now() < r.expires_at) {
            return base::Error{};
          }
          base::Result<std::string> generation = executionRepositoryUUID(*repository);
          std::string current;
          // A missing UUID file leaves `current` empty, and closeExecution then skips the SVN lock
          // and only waits for the executor. Other read errors stop here, since the repository may
          // still exist and hold the lock.
          if (generation) {
            current = *generation;
          } else if (!generation.error().is(base::ErrNotExist)) {
            return generation.error();
          }
          return closeExecution(ctx, record_path, r, current);
        });
    if (err) failures.push_back(base::Wrapf(err, "{}: {}", id));
  }
  return failures.empty() ? base::Error{} : base::Error::Join(failures);
}

}  // namespace torvex::repoworker
