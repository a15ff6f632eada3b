/*
 * Keeps one JSON manifest per recovery operation, from its first Save until the admin grace period
 * has ended. Save writes a manifest once and afterwards accepts only an identical one; Load reads
 * it back by operation. For cleanup, Expired lists the operations whose grace is over, and
 * RemoveExpired takes one such id and checks the time again itself before deleting. Save, Expired
 * and the deletion hold the same lock file, while Load reads without it.
 */
#include "pkg/repoworker/recovery_manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace {

bool IsUUID(std::string_view text) { return base::ParseUuid(text).has_value(); }

base::Error RootCheck(const std::string& root) {
  if (!root.starts_with("/")) return base::Error::New("recovery manifest root must be absolute");
  return {};
}

// Absent: false; another status error is returned.
base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("stat " + path, errno));
}

}  // namespace

base::Error validateRecoveryManifest(const RecoveryManifest& m) {
  if (m.schema != kRecoveryManifestSchema) {
    return base::Error::New("recovery manifest schema is invalid");
  }
  if (!IsUUID(m.operation_id)) return base::Error::New("recovery manifest operation_id must be UUID");
  if (!IsUUID(m.realm_id)) return base::Error::New("recovery manifest realm_id must be UUID");
  // The times must run created_at, download_until, admin_grace_until, with equality allowed.
  // Created at 10:00, download until 12:00 and grace until 11:00 is refused, because the grace
  // would end before the downloads do.
  if (m.created_at.is_zero() || m.download_until < m.created_at ||
      m.admin_grace_until < m.download_until) {
    return base::Error::New("recovery manifest retention is invalid");
  }
  std::set<std::string> seen;
  for (const RecoveryArchive& a : m.archives) {
    if (!IsUUID(a.archive_id)) return base::Error::New("recovery archive_id must be UUID");
    // insert() reports false for an archive_id already seen, so duplicates are refused; several
    // archives may share a repo_id. A size of 0 and one of exactly kMaxRecoveryArchiveSize are
    // both accepted. A SHA-256 digest is 32 bytes, hence 64 hex characters.
    if (!IsUUID(a.repo_id) || !seen.insert(a.archive_id).second || a.size < 0 ||
        a.size > kMaxRecoveryArchiveSize || a.sha256.size() != 64) {
      return base::Error::New("recovery archive is invalid");
    }
    // The length is already known to be right, so this catches characters that are not hex digits.
    if (!base::HexDecode(a.sha256)) return base::Error::New("recovery archive digest is invalid");
  }
  return {};
}

std::vector<RecoveryArchive> SortedRecoveryArchives(const std::vector<RecoveryArchive>& archives) {
  // Sorting works on a copy, so the caller's list keeps its order. Ids compare as text, and
  // entries with equal ids stay in their given order.
  std::vector<RecoveryArchive> sorted = archives;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RecoveryArchive& a, const RecoveryArchive& b) {
                     return a.archive_id < b.archive_id;
                   });
  return sorted;
}

base::Result<RecoveryManifest> decodeRecoveryManifest(std::string_view text) {
  RecoveryManifest m;
  if (base::json::Decode(text, m, base::json::Mode::kLenient) || validateRecoveryManifest(m)) {
    return base::Fail(base::Error::New("stored recovery manifest is invalid"));
  }
  return m;
}

base::Error RecoveryManifestStore::Save(const RecoveryManifest& manifest) const {
  if (base::Error err = RootCheck(Root)) return err;
  if (base::Error err = validateRecoveryManifest(manifest)) return err;
  // Must precede the lock, whose file is created inside Root.
  if (base::Error err = durable::MkdirAll(Root, 0700)) return err;
  const std::string path = Root + "/" + manifest.operation_id + ".json";
  return WithFileLock(Root + "/.recovery-manifest.lock", [&]() -> base::Error {
    base::Result<std::string> text = readWholeFile(path);
    if (!text) {
      // A manifest that exists but cannot be read is reported, not replaced; only absence permits
      // the first write.
      if (!text.error().is(base::ErrNotExist)) return text.error();
      return atomicJSON(path, manifest);
    }
    base::Result<RecoveryManifest> stored = decodeRecoveryManifest(*text);
    if (!stored) return stored.error();
    // Saving the same manifest again is a success that writes nothing, so a caller can repeat
    // Save. Archives are compared in the order given: the same two entries swapped count as a
    // conflict.
    if (base::json::EncodeCompact(*stored) != base::json::EncodeCompact(manifest)) {
      return base::Error::New("recovery manifest conflicts with prior receipt");
    }
    return {};
  });
}

base::Result<RecoveryManifest> RecoveryManifestStore::Load(std::string_view operation_id) const {
  if (base::Error err = RootCheck(Root)) return base::Fail(err);
  // The id comes from the caller and becomes part of a path, so it is checked before the file name
  // is built.
  if (!base::ParseUuidIdentifier(operation_id)) {
    return base::Fail(base::Error::New("recovery manifest operation_id must be UUID"));
  }
  base::Result<std::string> text = readWholeFile(Root + "/" + std::string(operation_id) + ".json");
  // The read error is passed on unchanged because RemoveExpired needs to recognize ErrNotExist in
  // it.
  if (!text) return base::Fail(text.error());
  RecoveryManifest m;
  if (base::Error err = base::json::Decode(*text, m, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  // The content must name the operation it was asked for, so a valid manifest stored under another
  // operation's file name is refused.
  if (validateRecoveryManifest(m) || m.operation_id != operation_id) {
    return base::Fail(base::Error::New("recovery manifest is invalid"));
  }
  return m;
}

base::Result<std::vector<std::string>> RecoveryManifestStore::Expired(base::Time now) const {
  if (base::Error err = RootCheck(Root)) return base::Fail(err);
  base::Result<bool> exists = Exists(Root);
  if (!exists) return base::Fail(exists.error());
  std::vector<std::string> expired;
  // A missing store holds no manifests, so the result is an empty list, and no lock is attempted
  // in a directory that is not there.
  if (!*exists) return expired;
  base::Error err = WithFileLock(Root + "/.recovery-manifest.lock", [&]() -> base::Error {
    base::Result<std::vector<std::string>> paths = listRecordFiles(Root, true);
    if (!paths) return paths.error();
    for (const std::string& path : *paths) {
      base::Result<std::string> text = readWholeFile(path);
      // One unreadable or invalid manifest fails the whole scan, and ids collected so far are not
      // returned. The key lookup differs: it passes over such records.
      if (!text) return text.error();
      base::Result<RecoveryManifest> m = decodeRecoveryManifest(*text);
      if (!m) return m.error();
      // Grace is over at the exact instant admin_grace_until, matching the `now <` test in
      // RemoveExpired, so an id listed for a given `now` is not refused as early for that same
      // `now`.
      if (now >= m->admin_grace_until) expired.push_back(m->operation_id);
    }
    return {};
  });
  if (err) return base::Fail(err);
  return expired;
}

base::Error RecoveryManifestStore::RemoveExpired(std::string_view operation_id,
                                                 base::Time now) const {
  const base::Error early = base::Error::New("recovery manifest grace has not expired");
  // Three outcomes: true when the manifest is present and past its grace, false when it is absent,
  // and an error when it is too early or cannot be loaded. Load also checks the root and the id,
  // so RemoveExpired does not repeat those checks.
  auto check = [&]() -> base::Result<bool> {
    base::Result<RecoveryManifest> m = Load(operation_id);
    if (!m) {
      if (m.error().is(base::ErrNotExist)) return false;
      return base::Fail(m.error());
    }
    if (now < m->admin_grace_until) return base::Fail(early);
    return true;
  };
  // Runs before locking, so an absent manifest, and with it a missing store, succeeds without
  // needing a lock file.
  base::Result<bool> present = check();
  if (!present) return present.error();
  if (!*present) return {};
  return WithFileLock(Root + "/.recovery-manifest.lock", [&]() -> base::Error {
    // The first answer was obtained without the lock, and another process may have removed the
    // manifest since. The decision to delete rests on this second check, made while holding the
    // lock.
    base::Result<bool> still = check();
    if (!still) return still.error();
    if (!*still) return {};
    const std::string path = Root + "/" + std::string(operation_id) + ".json";
    if (base::Error err = removeIfPresent(path)) return err;
    // Unlinking changes the directory, so the directory is synced for the removal to survive a
    // crash.
    return base::FsyncDir(Root);
  });
}

}  // namespace torvex::repoworker
