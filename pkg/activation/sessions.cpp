/*
 * Ends client sessions by way of their lease directories and runs a publication once they are
 * gone. withSessionsStopped works inside the activation lock: signalSessionLeases writes one byte
 * to each matching pipe, then realmSessionExists is polled until it finds no matching lease, and
 * then the callback runs. Both passes read records through readSessionMetadata, which checks
 * ownership and mode before content. The file system is the shared state: a session acknowledges
 * by removing its directory. An error or an expired context ends the sequence before publication.
 */
#include "pkg/activation/sessions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {

namespace {

constexpr auto kBarrierLimit = std::chrono::seconds(15);
// With the 15 second limit this allows at most about 600 looks at the session root.
constexpr auto kDrainPoll = std::chrono::milliseconds(25);
constexpr std::string_view kLeasePrefix = "session-";

// Callers pass lstat results, so a symbolic link keeps its own type and matches none of the three
// checks. Mode 0700 gives 0 under the 0077 mask and passes; 0640 leaves 0040 and fails.
bool Private(const struct stat& st, mode_t type) {
  return (st.st_mode & S_IFMT) == type && (st.st_mode & 0077) == 0 && st.st_uid == ::geteuid();
}

// lstat; nullopt with errno set when it fails.
std::optional<struct stat> Status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

base::Error SignalOne(const std::string& lease) {
  const std::string fifo = base::JoinPath(lease, "revoke.fifo");
  std::optional<struct stat> st = Status(fifo);
  // A pipe already missing here is an error, unlike one that vanishes between this check and the
  // open below.
  if (!st || !privateSessionFIFO(*st)) return base::Error::New("session revoke fifo is unsafe");
  // O_NONBLOCK makes opening a pipe without a reader fail with ENXIO instead of hanging while the
  // lock is held; O_NOFOLLOW refuses a link put in place after the check.
  base::Result<base::Fd> fd = base::OpenFile(fifo, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    const int code = base::ErrnoOf(fd.error());
    // No reader, or gone meanwhile: that session has already ended.
    if (code == ENXIO || code == ENOENT) return {};
    return base::Wrapf(fd.error(), "open session revoke fifo: {}");
  }
  if (::write(fd->get(), "R", 1) != 1) {
    return base::Wrapf(base::SystemError("write " + fifo, errno), "write session revoke fifo: {}");
  }
  if (base::Error err = fd->close()) return base::Wrapf(err, "close session revoke fifo: {}");
  return {};
}

}  // namespace

bool privateSessionDirectory(const struct stat& st) { return Private(st, S_IFDIR); }
bool privateSessionFile(const struct stat& st) { return Private(st, S_IFREG); }
bool privateSessionFIFO(const struct stat& st) { return Private(st, S_IFIFO); }

bool validSessionID(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Schema, id, directory name and start time failures share one message, while a malformed UUID is
// reported by field name, the first bad one in table order.
base::Result<SessionMetadata> decodeSessionMetadata(std::string_view text,
                                                    std::string_view directory_name) {
  SessionMetadata meta;
  const base::Error invalid = base::Error::New("session lease metadata is invalid");
  if (base::json::Decode(text, meta, base::json::Mode::kLenient)) return base::Fail(invalid);
  // The name comparison is exact, so although either hex case is valid, directory and record must
  // use the same one. It also rejects a record copied into another lease's directory.
  if (meta.schema != kSessionLeaseSchema || !validSessionID(meta.session_id) ||
      directory_name != std::string(kLeasePrefix) + meta.session_id || meta.started_at.is_zero()) {
    return base::Fail(invalid);
  }
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"operation_id", &meta.operation_id},
      {"client_id", &meta.client_id},
      {"realm_id", &meta.realm_id},
  };
  for (const auto& [name, value] : ids) {
    if (!base::ParseUuid(*value)) return base::Fail(base::Errorf("session lease {} is invalid", name));
  }
  return meta;
}

base::Result<SessionMetadata> readSessionMetadata(const std::string& lease_directory) {
  std::optional<struct stat> dir = Status(lease_directory);
  if (!dir || !privateSessionDirectory(*dir)) {
    return base::Fail(base::Error::New("session lease directory is unsafe"));
  }
  const std::string path = base::JoinPath(lease_directory, "session.json");
  std::optional<struct stat> file = Status(path);
  if (!file || !privateSessionFile(*file)) {
    return base::Fail(base::Error::New("session lease metadata is unsafe"));
  }
  const base::Error unreadable = base::Error::New("session lease metadata cannot be read");
  // Never blocks, even if the name became a pipe after the check.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(unreadable);
  // Asking for one byte past the limit tells a full record from an oversized one: 16384 bytes
  // pass, 16385 are refused.
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxSessionLeaseBytes + 1);
  if (!text || text->size() > kMaxSessionLeaseBytes) return base::Fail(unreadable);
  // Without a slash, find_last_of returns npos, and adding 1 wraps to 0, so the whole string is
  // the name. A trailing slash gives an empty name, which decoding refuses.
  const std::string name = lease_directory.substr(lease_directory.find_last_of('/') + 1);
  return decodeSessionMetadata(*text, name);
}

base::Error signalSessionLeases(const std::string& session_root, std::string_view client_id,
                                std::string_view realm_id) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(session_root);
  if (!entries) {
    // No session root means no session was ever leased there, so there is nothing to signal.
    if (entries.error().is(base::ErrNotExist)) return {};
    return base::Wrapf(entries.error(), "list session leases: {}");
  }
  base::Error first;
  // Keeps the first error and drops later ones, so one bad lease does not keep the rest from being
  // signalled.
  auto remember = [&](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  for (const base::DirEntry& entry : *entries) {
    if (!entry.is_dir || !entry.name.starts_with(kLeasePrefix)) continue;
    const std::string lease = base::JoinPath(session_root, entry.name);
    base::Result<SessionMetadata> meta = readSessionMetadata(lease);
    if (!meta) {
      remember(meta.error());
      continue;
    }
    if (!client_id.empty() && meta->client_id != client_id) continue;
    if (!realm_id.empty() && meta->realm_id != realm_id) continue;
    remember(SignalOne(lease));
  }
  return first;
}

base::Result<bool> realmSessionExists(const std::string& session_root,
                                      std::string_view realm_id) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(session_root);
  if (!entries) {
    if (entries.error().is(base::ErrNotExist)) return false;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& entry : *entries) {
    if (!entry.name.starts_with(kLeasePrefix)) continue;
    const std::string lease = base::JoinPath(session_root, entry.name);
    base::Result<SessionMetadata> meta = readSessionMetadata(lease);
    // The first live match ends the scan, so an unsound lease listed after it goes unreported
    // until a later poll.
    if (meta) {
      if (realm_id.empty() || meta->realm_id == realm_id) return true;
      continue;
    }
    // Reading failed, so find out why. Status leaves errno from lstat, which must be tested before
    // another call can change it.
    if (!Status(lease)) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return base::Fail(meta.error());
    }
    // The directory stands without its record, as between removing session.json and rmdir. Its
    // realm is unknown, so it counts as live for whichever realm was asked about.
    if (!Status(base::JoinPath(lease, "session.json")) && errno == ENOENT) return true;
    return base::Fail(meta.error());
  }
  return false;
}

base::Error Manager::WithRealmSessionsStopped(const base::Context& ctx, std::string_view realm_id,
                                              const std::function<base::Error()>& publish) const {
  // Requiring a UUID keeps an empty realm, which withSessionsStopped takes to mean every realm,
  // from coming in this way.
  if (!base::ParseUuid(realm_id) || !publish) {
    return base::Error::New("session barrier requires realm and publication");
  }
  return withSessionsStopped(ctx, realm_id, publish);
}

base::Error Manager::withSessionsStopped(const base::Context& ctx, std::string_view realm_id,
                                         const std::function<base::Error()>& publish) const {
  // One limit spans both the lock wait and the drain; a caller's earlier deadline still applies.
  std::pair<base::Context, base::CancelFunc> limited = base::WithTimeout(ctx, kBarrierLimit);
  const base::Context& bounded = limited.first;
  base::Error err = withFileLockContext(bounded, lockPath(), [&]() -> base::Error {
    // The context may have ended during the lock wait; stopping here leaves the sessions
    // unsignalled.
    if (base::Error done = bounded.err()) return done;
    const std::string root = sessionRoot();
    // Runs once, before polling. A matching lease that appears later gets no byte but still holds
    // up the drain.
    if (base::Error signalled = signalSessionLeases(root, "", realm_id)) return signalled;
    for (;;) {
      base::Result<bool> live = realmSessionExists(root, realm_id);
      if (!live) return live.error();
      if (!*live) {
        // The last scan may have outlasted the deadline, so check again before publishing.
        if (base::Error done = bounded.err()) return done;
        return publish();
      }
      if (base::Error done = bounded.wait_for(kDrainPoll)) {
        return base::Wrapf(done, "policy unchanged: session shutdown not acknowledged: {}");
      }
    }
  });
  limited.second();
  return err;
}

}  // namespace torvex::activation
