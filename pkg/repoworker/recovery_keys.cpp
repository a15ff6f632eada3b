/*
 * Ties one Ed25519 public key to each recovery operation and finds the operation again from the
 * key while its download window is open. Bind derives a record from a manifest, validates it and
 * stores it in a file named after the operation; FindByPublicKey scans those files and Remove
 * deletes one. Bind and the lookup both reduce the given key to the same normal text, which lets a
 * plain string comparison match them. Bind and Remove take the store lock, while the lookup reads
 * without it.
 */
#include "pkg/repoworker/recovery_keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::repoworker {

namespace {

base::Error RootCheck(const std::string& root) {
  // A relative root would depend on the process's current directory, so two processes could end up
  // with different stores.
  if (!root.starts_with("/")) return base::Error::New("recovery key root must be absolute");
  return {};
}

}  // namespace

base::Result<std::string> normalizeRecoveryPublicKey(std::string_view text) {
  const base::Error invalid =
      base::Error::New("recovery public key must be one comment-free Ed25519 key");
  base::Result<sshkey::ParsedAuthorizedKey> parsed =
      sshkey::ParseAuthorizedKey(base::TrimSpace(text));
  // Options and comments are refused rather than stripped. The parser handles one key and leaves
  // the remainder in `rest`, so a second key after the first is caught by the blank check.
  if (!parsed || parsed->key.key_type != sshkey::kEd25519KeyType || !parsed->key.options.empty() ||
      !parsed->key.comment.empty() || !base::IsBlank(parsed->rest)) {
    return base::Fail(invalid);
  }
  return sshkey::FormatAuthorizedKey(parsed->key);
}

base::Error validateRecoveryKey(const RecoveryKeyRecord& k) {
  if (k.schema != kRecoveryKeySchema) return base::Error::New("recovery key schema is invalid");
  if (!base::ParseUuid(k.operation_id)) {
    return base::Error::New("recovery key operation_id must be UUID");
  }
  // The window must have a positive length. A manifest whose download_until equals created_at
  // passes validateRecoveryManifest, which allows equality, but is refused here when Bind builds
  // its record.
  if (!base::ParseUuid(k.realm_id) || k.created_at.is_zero() || k.download_until <= k.created_at) {
    return base::Error::New("recovery key retention is invalid");
  }
  // Just the outcome counts; the normalized text is dropped and the record keeps its own.
  base::Result<std::string> key = normalizeRecoveryPublicKey(k.public_key);
  if (!key) return key.error();
  return {};
}

base::Result<RecoveryKeyRecord> decodeRecoveryKey(std::string_view text) {
  RecoveryKeyRecord k;
  // Both calls return an error that is true on failure, so validation runs only on a record that
  // decoded.
  if (base::json::Decode(text, k, base::json::Mode::kLenient) || validateRecoveryKey(k)) {
    return base::Fail(base::Error::New("stored recovery key is invalid"));
  }
  return k;
}

base::Result<RecoveryKeyRecord> RecoveryKeyStore::Bind(std::string_view public_key,
                                                       const RecoveryManifest& manifest) const {
  if (base::Error err = RootCheck(Root)) return base::Fail(err);
  if (base::Error err = validateRecoveryManifest(manifest)) return base::Fail(err);
  base::Result<std::string> key = normalizeRecoveryPublicKey(public_key);
  if (!key) return base::Fail(key.error());
  RecoveryKeyRecord record{.schema = std::string(kRecoveryKeySchema),
                           .operation_id = manifest.operation_id,
                           .realm_id = manifest.realm_id,
                           .public_key = *key,
                           .download_until = manifest.download_until,
                           .created_at = manifest.created_at};
  // A key whose window has already closed would make every later lookup
  // of the store fail; it is refused before it is stored.
  if (base::Error err = validateRecoveryKey(record)) return base::Fail(err);
  // The lock file lives inside Root, so the directory must exist before the lock is taken.
  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);
  const std::string path = Root + "/" + manifest.operation_id + ".json";
  // Reading and writing share one hold of the lock; otherwise two callers could both find no
  // record and the later write would replace the first key.
  base::Error err = WithFileLock(Root + "/.recovery-key.lock", [&]() -> base::Error {
    base::Result<std::string> text = readWholeFile(path);
    if (!text) {
      // Only true absence leads to a write. Any other read failure is returned, so a record that
      // exists but cannot be read is not overwritten.
      if (!text.error().is(base::ErrNotExist)) return text.error();
      return atomicJSON(path, record);
    }
    base::Result<RecoveryKeyRecord> stored = decodeRecoveryKey(*text);
    if (!stored) return stored.error();
    // Repeating Bind with the same key and manifest succeeds without a rewrite. Another key, or
    // the same key with a different download_until, is a conflict.
    if (base::json::EncodeCompact(*stored) != base::json::EncodeCompact(record)) {
      return base::Error::New("recovery key conflicts with prior receipt");
    }
    return {};
  });
  if (err) return base::Fail(err);
  return record;
}

base::Error RecoveryKeyStore::Remove(std::string_view operation_id) const {
  if (base::Error err = RootCheck(Root)) return err;
  if (!base::ParseUuidIdentifier(operation_id)) {
    return base::Error::New("recovery key operation_id must be UUID");
  }
  struct stat st {};
  // Without a store there is nothing to remove, so the call succeeds before trying to open a lock
  // file in a missing directory.
  if (::stat(Root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SystemError("stat " + Root, errno);
  }
  return WithFileLock(Root + "/.recovery-key.lock", [&]() -> base::Error {
    const std::string path = Root + "/" + std::string(operation_id) + ".json";
    return removeIfPresent(path);
  });
}

base::Result<RecoveryKeyRecord> RecoveryKeyStore::FindByPublicKey(std::string_view public_key,
                                                                   base::Time now) const {
  if (base::Error err = RootCheck(Root)) return base::Fail(err);
  base::Result<std::string> key = normalizeRecoveryPublicKey(public_key);
  if (!key) return base::Fail(key.error());
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Root);
  if (!entries) return base::Fail(entries.error());
  for (const base::DirEntry& entry : *entries) {
    // The suffix test also passes over the lock file, whose name ends in ".lock".
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    base::Result<std::string> text =
        base::ReadRecordFile(Root + "/" + entry.name, kMaxRecoveryKeyRecordSize);
    if (!text) continue;
    base::Result<RecoveryKeyRecord> record = decodeRecoveryKey(*text);
    // The window excludes its end: with download_until at 12:00, a lookup at 11:59 matches and one
    // at 12:00 does not. Scanning goes on after an expired match, because a later operation may
    // bind the same key.
    if (!record || record->public_key != *key || !(now < record->download_until)) continue;
    return record;
  }
  return base::Fail(base::Error::Wrapping(base::ErrNotExist, "recovery key does not exist"));
}

}  // namespace torvex::repoworker
