/*
 * Makes, inspects and removes the on-disk leases of running sessions, each a private directory
 * with a record and a FIFO. The FIFO serves twice: a byte in it tells the session that it is
 * revoked, and an open read end tells the orphan pass that the holder lives, since the kernel
 * closes it when the process dies. Creation writes the record before the FIFO and removal deletes
 * the FIFO before the record, because inspection refuses a FIFO without a record. The manager's
 * claims and cleanups run under the store lock; a session's own Close does not.
 */
#include "pkg/activation/session_lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {

namespace {

constexpr std::string_view kLeasePrefix = "session-";
constexpr std::string_view kMetadataName = "session.json";
constexpr std::string_view kFIFOName = "revoke.fifo";
// Prefix and suffix have to match the temporary names atomicWriteJSON uses; otherwise the orphan
// pass would refuse the directory of a claim that died during the record write.
constexpr std::string_view kTemporaryPrefix = ".activation-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kCreateAttempts = 4;

// lstat; the errno of a failure.
std::pair<struct stat, int> Examine(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a private directory does not pass for one.
  if (::lstat(path.c_str(), &st) != 0) return {st, errno};
  return {st, 0};
}

std::string BaseName(const std::string& path) {
  // A path ending in a slash yields an empty name, which the lease inspection then refuses as an
  // invalid path.
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// unlink or rmdir; a missing entry is done.
base::Error RemoveEntry(const std::string& path, bool directory, std::string_view prefix) {
  const int rc = directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  // A session may remove its lease without the lock while the orphan pass is at the same one, so
  // an entry that has already gone counts as success.
  if (rc == 0 || errno == ENOENT) return {};
  const base::Error cause = base::SystemError("remove " + path, errno);
  return base::Error::Wrapping(cause, std::string(prefix) + cause.text());
}

// The whole directory, for a lease this process is still making: it holds
// only what the claim put there.
void DiscardPartialLease(const std::string& dir) {
  // Failures are ignored throughout, since the caller already has the error it will report.
  for (std::string_view name : {kFIFOName, kMetadataName}) {
    (void)::unlink(base::JoinPath(dir, std::string(name)).c_str());
  }
  // Picks up what a failed record write may have left, whose random name is not known here.
  base::Result<std::vector<base::DirEntry>> rest = base::ReadDir(dir);
  if (rest) {
    for (const base::DirEntry& entry : *rest) {
      (void)::unlink(base::JoinPath(dir, entry.name).c_str());
    }
  }
  (void)::rmdir(dir.c_str());
}

}  // namespace

bool storeTemporaryName(std::string_view name) {
  // The strict comparison demands at least one character in the middle: ".activation-.tmp" has 12
  // + 4 = 16 characters and is refused, ".activation-9.tmp" has 17 and passes.
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
         name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix) &&
         name.find('/') == std::string_view::npos;
}

base::Result<bool> SessionLease::Revoked() {
  if (Dir.empty() || !fifo_.valid()) {
    return base::Fail(base::Error::New("session lease is closed"));
  }
  // Room for several bytes, so signals that piled up between two calls (up to 16) are drained
  // together and reported as one revocation.
  char buf[16];
  for (;;) {
    const ssize_t n = ::read(fifo_.get(), buf, sizeof buf);
    if (n > 0) return true;
    // End of file, which needs a pipe without writers. A lease from createSessionLease is its own
    // writer and gets EAGAIN on an empty pipe instead; both mean "not revoked".
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return base::Fail(base::Wrapf(base::SystemError("read " + Dir + "/revoke.fifo", errno),
                                  "read session revoke fifo: {}"));
  }
}

base::Error SessionLease::Close() {
  if (Dir.empty()) return {};
  base::Error closed;
  if (fifo_.valid()) closed = fifo_.close();
  // Dir stays set, so a second Close skips the pipe and comes here again: it finds nothing to do,
  // or retries a removal that failed before. A failed close of the pipe does not stop the removal,
  // but its error is the one returned.
  base::Error removed = removeSessionLease(Dir);
  return closed ? closed : removed;
}

base::Result<SessionLeaseArtifacts> inspectSessionLeaseArtifacts(const std::string& lease_directory,
                                                                 bool accept_temporaries) {
  auto [dir, dir_errno] = Examine(lease_directory);
  if (dir_errno != 0) return base::Fail(base::SystemError("lstat " + lease_directory, dir_errno));
  if (!privateSessionDirectory(dir)) {
    return base::Fail(base::Error::New("refusing to remove unsafe session lease"));
  }
  const std::string name = BaseName(lease_directory);
  // Checked before anything is listed, so a wrong path handed in by a caller cannot lead to files
  // being deleted elsewhere.
  if (!name.starts_with(kLeasePrefix) || !validSessionID(name.substr(kLeasePrefix.size()))) {
    return base::Fail(base::Error::New("refusing to remove invalid session lease path"));
  }
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(lease_directory);
  if (!entries) return base::Fail(base::Wrapf(entries.error(), "inspect session lease: {}"));

  SessionLeaseArtifacts found;
  // A single unrecognised entry fails the whole inspection. Nothing is deleted during this loop,
  // so a refused lease stays complete.
  for (const base::DirEntry& entry : *entries) {
    const std::string path = base::JoinPath(lease_directory, entry.name);
    auto [st, st_errno] = Examine(path);
    if (st_errno != 0) {
      const base::Error cause = base::SystemError("lstat " + path, st_errno);
      return base::Fail(base::Error::Wrapping(
          cause, "inspect session lease artifact " + entry.name + ": " + cause.text()));
    }
    if (entry.name == kFIFOName) {
      if (!privateSessionFIFO(st)) return base::Fail(base::Error::New("session revoke fifo is unsafe"));
      found.fifo = path;
    } else if (entry.name == kMetadataName) {
      if (!privateSessionFile(st)) {
        return base::Fail(base::Error::New("session lease metadata is unsafe"));
      }
      found.metadata = path;
    } else if (accept_temporaries && storeTemporaryName(entry.name) && privateSessionFile(st)) {
      // The private-file check applies to leftovers too; one with the right name but group access
      // falls through to the refusal below.
      found.temporaries.push_back(path);
    } else {
      return base::Fail(
          base::Error::New("refusing to remove unknown session lease artifact " + entry.name));
    }
  }
  if (!found.metadata.empty()) {
    // The content is discarded; reading it is the test. A record that belongs to another
    // directory, such as one renamed to a different session id, is refused here.
    if (base::Result<SessionMetadata> meta = readSessionMetadata(lease_directory); !meta) {
      return base::Fail(meta.error());
    }
  } else if (!found.fifo.empty()) {
    // Neither creation nor removal passes through this state, so such a directory is not taken for
    // an interrupted lease.
    return base::Fail(base::Error::New("session lease FIFO has no metadata"));
  }
  // A directory with neither record nor FIFO passes as well: it is what a claim leaves if it dies
  // right after mkdir.
  return found;
}

base::Error removeSessionLease(const std::string& lease_directory, bool accept_temporaries) {
  if (auto [st, err] = Examine(lease_directory); err != 0) {
    if (err == ENOENT) return {};
    return base::Wrapf(base::SystemError("lstat " + lease_directory, err),
                       "inspect session lease directory: {}");
  }
  base::Result<SessionLeaseArtifacts> found =
      inspectSessionLeaseArtifacts(lease_directory, accept_temporaries);
  if (!found) return found.error();
  // The order matters if removal stops halfway: with the FIFO gone first and the record last, what
  // remains still passes the inspection and a later pass can finish the job.
  std::vector<std::string> files;
  if (!found->fifo.empty()) files.push_back(found->fifo);
  files.insert(files.end(), found->temporaries.begin(), found->temporaries.end());
  if (!found->metadata.empty()) files.push_back(found->metadata);
  for (const std::string& file : files) {
    if (base::Error err =
            RemoveEntry(file, false, "remove session lease artifact " + BaseName(file) + ": ")) {
      return err;
    }
  }
  // rmdir fails on a directory that is not empty, so an entry added after the inspection is kept
  // and reported, not lost.
  return RemoveEntry(lease_directory, true, "remove session lease directory: ");
}

base::Error validateSessionRoot(const std::string& path) {
  if (!path.starts_with('/')) return base::Error::New("session root must be absolute");
  auto [st, err] = Examine(path);
  if (err == ENOENT) {
    if (base::Error made = durable::MkdirAll(path, 0700)) {
      return base::Wrapf(made, "create session root: {}");
    }
    // A directory just created goes through the same check as one that was already there.
    std::tie(st, err) = Examine(path);
  }
  if (err != 0 || !privateSessionDirectory(st)) {
    return base::Error::New("session root must be a private directory");
  }
  return {};
}

base::Result<std::string> newSessionID(const base::RandomSource& random) {
  base::Result<std::string> bytes = random(16);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "generate session id: {}"));
  // A shorter result would give a name that is not 32 characters long, and the lease could later
  // be refused as invalid.
  if (bytes->size() != 16) {
    return base::Fail(base::Error::New("generate session id: short random read"));
  }
  return base::HexEncode(*bytes);
}

base::Result<SessionLease> createSessionLease(const std::string& session_root,
                                              SessionMetadata metadata,
                                              const base::RandomSource& random) {
  // Root and metadata are checked before any directory is made, so these refusals need no
  // clean-up.
  if (base::Error err = validateSessionRoot(session_root)) return base::Fail(err);
  if (metadata.operation_id.empty() || metadata.client_id.empty() || metadata.realm_id.empty() ||
      metadata.started_at.is_zero()) {
    return base::Fail(base::Error::New("session lease metadata is incomplete"));
  }
  metadata.schema = kSessionLeaseSchema;

  std::string dir;
  // Runs until mkdir succeeds. An existing name leaves dir empty and draws a new id; attempts 0 to
  // 3 may collide, and the fifth entry into the loop reports the failure.
  for (int attempt = 0; dir.empty(); ++attempt) {
    if (attempt == kCreateAttempts) {
      return base::Fail(
          base::Error::New("create session lease: repeated random identifier collision"));
    }
    base::Result<std::string> id = newSessionID(random);
    if (!id) return base::Fail(id.error());
    const std::string candidate = base::JoinPath(session_root, std::string(kLeasePrefix) + *id);
    // mkdir both tests and takes the name in one step, so two claimers can never end up with the
    // same directory.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      metadata.session_id = *id;
      dir = candidate;
    } else if (errno != EEXIST) {
      return base::Fail(
          base::Wrapf(base::SystemError("mkdir " + candidate, errno), "create session lease: {}"));
    }
  }

  auto fail = [&](base::Error err) -> base::Result<SessionLease> {
    DiscardPartialLease(dir);
    return base::Fail(std::move(err));
  };
  // The umask can take bits away from the mode given to mkdir, for example 0200 would leave 0500;
  // this sets the exact mode that the later checks expect.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(base::Wrapf(base::SystemError("chmod " + dir, errno), "protect session lease: {}"));
  }
  // Has to come before the FIFO: if the process died between the two in the other order, the
  // leftover directory would be refused by every orphan pass.
  if (base::Error err =
          atomicWriteJSON(base::JoinPath(dir, std::string(kMetadataName)), metadata, 0600)) {
    return fail(base::Wrapf(err, "write session lease: {}"));
  }
  const std::string fifo = base::JoinPath(dir, std::string(kFIFOName));
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    return fail(base::Wrapf(base::SystemError("mkfifo " + fifo, errno),
                            "create session revoke fifo: {}"));
  }
  // O_RDWR opens the pipe without waiting for a peer and keeps a reader on it for the life of the
  // lease, which is what the orphan probe looks for.
  base::Result<base::Fd> handle = base::OpenFile(fifo, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
  if (!handle) return fail(base::Wrapf(handle.error(), "open session revoke fifo: {}"));
  return SessionLease(std::move(metadata), dir, *std::move(handle));
}

std::pair<int, base::Error> cleanupOrphanedSessionLeases(const std::string& session_root) {
  auto [root, root_errno] = Examine(session_root);
  if (root_errno == ENOENT) return {0, {}};
  if (root_errno != 0 || !privateSessionDirectory(root)) {
    return {0, base::Error::New("session root must be a private directory")};
  }
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(session_root);
  if (!entries) return {0, base::Wrapf(entries.error(), "list session leases for cleanup: {}")};

  int count = 0;
  base::Error first;
  // Later errors are dropped, so the caller sees the first while the pass goes on.
  auto remember = [&](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  auto remove = [&](const std::string& lease) {
    // Inspects the lease once more before deleting, and only a complete removal is counted.
    base::Error err = removeSessionLease(lease, true);
    if (!err) ++count;
    remember(std::move(err));
  };
  for (const base::DirEntry& entry : *entries) {
    if (!entry.name.starts_with(kLeasePrefix)) continue;
    const std::string lease = base::JoinPath(session_root, entry.name);
    base::Result<SessionLeaseArtifacts> found = inspectSessionLeaseArtifacts(lease, true);
    if (!found) {
      remember(found.error());
      continue;
    }
    // With no FIFO there is nothing to probe. Claims are locked out during the pass, so this is an
    // interrupted claim or removal, not one being made.
    if (found->fifo.empty()) {
      remove(lease);
      continue;
    }
    // A non-blocking open for writing fails with ENXIO when no process has the FIFO open for
    // reading, which tells a dead holder from a live one without sending a byte.
    base::Result<base::Fd> probe = base::OpenFile(found->fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!probe) {
      const int code = base::ErrnoOf(probe.error());
      // ENOENT means the FIFO vanished after the inspection, as when the session closes at this
      // moment; the removal then completes what is left.
      if (code == ENXIO || code == ENOENT) {
        remove(lease);
      } else {
        remember(base::Wrapf(probe.error(), "probe session revoke fifo: {}"));
      }
      continue;
    }
    // The open succeeded, so a holder is alive and the lease stays, even if closing the probe
    // fails.
    if (base::Error err = probe->close()) {
      remember(base::Wrapf(err, "close live session lease probe: {}"));
    }
  }
  return {count, first};
}

// --- The manager's session operations.

base::Result<SessionLease> Manager::ClaimSession(std::string_view operation_id,
                                                 std::string_view client_id) const {
  if (!base::ParseUuid(operation_id)) {
    return base::Fail(base::Error::New("session operation_id must be a UUID"));
  }
  if (!base::ParseUuid(client_id)) {
    return base::Fail(base::Error::New("session client_id must be a UUID"));
  }
  // Starting value only, replaced once the callback reaches createSessionLease; it is not returned
  // when the callback fails earlier, because err is checked first.
  base::Result<SessionLease> lease = base::Fail(base::Error::New("session lease was not claimed"));
  // The stop check, the proof and the creation share one hold of the lock, so an orphan pass,
  // which takes the same lock, cannot meet a half-made lease of a running claim.
  base::Error err = withStoreLock([&]() -> base::Error {
    base::Result<std::optional<storagewatch::InstallationStop>> stop =
        storagewatch::Gate{config_.Root}.InstallationStop();
    if (!stop) return stop.error();
    if (*stop) return storagewatch::ErrInstallationStopped;
    // Comes before the lease, so a client without a valid record creates no directory. The realm
    // is taken from this record, not from the caller.
    base::Result<Record> record = recordProofLocked(operation_id, client_id);
    if (!record) return record.error();
    SessionMetadata metadata;
    metadata.operation_id = std::string(operation_id);
    metadata.client_id = std::string(client_id);
    metadata.realm_id = record->realm_id;
    metadata.started_at = now();
    lease = createSessionLease(sessionRoot(), std::move(metadata));
    return lease ? base::Error() : lease.error();
  });
  if (err) return base::Fail(err);
  return lease;
}

bool Manager::SessionAllowed(std::string_view operation_id, std::string_view client_id) const {
  base::Result<Record> record = readRecord(recordPath(operation_id));
  if (!record || record->client_id != client_id) return false;
  if (record->state == kStateActive) return true;
  // The comparison is strict: at expires_at itself a staged client is already refused. An active
  // one has no time limit here.
  return record->state == kStateStaged && now() < record->expires_at;
}

std::tuple<base::Time, bool, base::Error> Manager::ClientRealmActivatedAt(
    std::string_view operation_id, std::string_view client_id) const {
  base::Result<Record> record = readRecord(recordPath(operation_id));
  if (!record) return {base::Time(), false, record.error()};
  // Ownership is settled first, so a client learns nothing about the realm of someone else's
  // operation.
  if (record->client_id != client_id) {
    return {base::Time(), false, base::Error::New("activation record does not belong to client")};
  }
  return RealmActivatedAt(record->realm_id);
}

std::pair<int, base::Error> Manager::CleanupExpired() const {
  int count = 0;
  base::Error err = withStoreLock([&]() -> base::Error {
    base::Result<int> expired = expireStagedLocked(now());
    if (!expired) {
      // The error can carry the number of records expired before the failure; it is passed on so
      // the caller's count covers the partial work. The access files are not rendered in that
      // case.
      if (const int* reached = expired.error().as<int>()) count = *reached;
      return expired.error();
    }
    count = *expired;
    // Runs even when nothing expired, which also restores access files that are missing.
    return renderAccessLocked();
  });
  return {count, err};
}

std::pair<int, base::Error> Manager::CleanupOrphanedSessionLeases() const {
  std::pair<int, base::Error> result{0, {}};
  base::Error err = withStoreLock([&]() -> base::Error {
    result = cleanupOrphanedSessionLeases(sessionRoot());
    // The pass's own error already sits in result, so the callback returns none, and a non-empty
    // err below comes from the locking and takes precedence.
    return {};
  });
  if (err) result.second = err;
  return result;
}

}  // namespace torvex::activation
