/*
 * Keeps one JSON record per erasure request and moves it from "requested" to
 * "awaiting_backup_retention" under the store's lock. Accept builds the record from a confirmed
 * removal and writes it if none is stored; MarkActiveDataDeleted goes through update, which loads,
 * changes and saves in one locked step. Loading and saving share one validator, so a record that
 * load would refuse does not reach the disk through save. load and saveRecord take no lock
 * themselves, so code that writes must already hold it.
 */
#include "pkg/repoworker/data_erasure.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace {

// Inclusive upper bound: Accept takes 1 to 3650 days and refuses 0 and 3651.
constexpr std::int64_t kMaxWindowDays = 3650;

base::Error invalidRecord() { return base::Error::New("data erasure record is invalid"); }

base::Error checkRoot(const std::string& root) {
  // The empty test comes first because front() on an empty string is undefined.
  if (root.empty() || root.front() != '/') {
    return base::Error::New("data erasure store root must be absolute");
  }
  return {};
}

std::string recordPath(const std::string& root, std::string_view operation_id) {
  return root + "/" + std::string(operation_id) + ".json";
}

std::string lockPath(const std::string& root) { return root + "/.data-erasure.lock"; }

// What is written must pass the rules every later load applies.
base::Error save(const std::string& root, const DataErasureRecord& record) {
  // The id is compared with itself here, so only the other rules can fail. The path below is built
  // from the same id, which keeps file name and content in step.
  if (validateDataErasureRecord(record, record.operation_id)) return invalidRecord();
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text.error();
  DataErasureRecord back;
  // Decodes the text again and compares every member, so a value that JSON would lose or alter is
  // refused while the old file is still in place.
  if (base::json::Decode(*text, back, base::json::Mode::kLenient) || !(back == record)) {
    return base::Error::New("data erasure record does not read back");
  }
  return atomicJSON(recordPath(root, record.operation_id), record);
}

}  // namespace

base::Error validateDataErasureRecord(const DataErasureRecord& r, std::string_view operation_id) {
  const bool done = r.state == kErasureCompleted || r.state == kErasurePartiallyRetained;
  const bool open = r.state == kErasureRequested || r.state == kErasureAwaitingBackupRetention;
  // completed_at must be present exactly in the two final states: "completed" without it fails,
  // and so does "requested" with it. The address may be empty only in a final state, since the
  // notice still needs it before then. The due date must be strictly later than the request.
  const bool valid = r.schema == kDataErasureSchema && r.operation_id == operation_id &&
                     base::ParseUuid(r.operation_id) && !r.realm_id.empty() &&
                     base::ParseUuid(r.realm_id) && (!r.notification_email.empty() || done) &&
                     (done || open) && (done == r.completed_at.has_value()) &&
                     !r.requested_at.is_zero() && r.completion_due_at > r.requested_at;
  return valid ? base::Error{} : invalidRecord();
}

base::Error DataErasureStore::saveRecord(const DataErasureRecord& record) const {
  return save(Root, record);
}

std::string DataErasureStore::lockFile() const { return lockPath(Root); }

base::Time DataErasureStore::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// The id goes into the path as given, so the store's public operations check that it is a UUID
// before calling this.
base::Result<DataErasureRecord> DataErasureStore::load(std::string_view operation_id) const {
  base::Result<std::string> text = readWholeFile(recordPath(Root, operation_id));
  if (!text) return base::Fail(text.error());
  DataErasureRecord record;
  if (base::json::Decode(*text, record, base::json::Mode::kLenient)) {
    return base::Fail(invalidRecord());
  }
  if (base::Error err = validateDataErasureRecord(record, operation_id)) return base::Fail(err);
  return record;
}

base::Result<DataErasureRecord> DataErasureStore::Accept(const RealmRemovalRecord& removal,
                                                         std::int64_t window_days) const {
  if (base::Error err = checkRoot(Root)) return base::Fail(err);
  if (!base::ParseUuidIdentifier(removal.operation_id)) {
    return base::Fail(base::Error::New("data erasure operation_id must be UUID"));
  }
  if (!removal.request.erasure_requested || !removal.confirmed_at) {
    return base::Fail(base::Error::New("data erasure requires a confirmed user request"));
  }
  if (window_days < 1 || window_days > kMaxWindowDays) {
    return base::Fail(base::Error::New("data erasure completion window is invalid"));
  }
  base::Result<std::string> email = onboarding::canonicalEmail(removal.request.notification_email);
  if (!email) return base::Fail(base::Error::New("data erasure notification email is invalid"));

  DataErasureRecord fresh;
  fresh.schema = std::string(kDataErasureSchema);
  fresh.operation_id = removal.operation_id;
  fresh.realm_id = removal.realm_id;
  fresh.notification_email = *email;
  fresh.state = std::string(kErasureRequested);
  // The confirmation time, not the clock, so accepting the same removal again yields the same
  // times and matches the stored record.
  fresh.requested_at = *removal.confirmed_at;
  fresh.completion_due_at = addRetentionDays(fresh.requested_at, window_days);

  // The lock file lives inside Root, so the directory must exist before the lock is taken. mkdir
  // creates only the last path component; an existing directory is the normal case on later calls.
  if (::mkdir(Root.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::SystemError("mkdir " + Root, errno));
  }
  DataErasureRecord out;
  base::Error err = WithFileLock(lockPath(Root), [&]() -> base::Error {
    base::Result<DataErasureRecord> stored = load(fresh.operation_id);
    if (!stored) {
      // Only a missing file leads to a new record. An unreadable or invalid one is reported and
      // not overwritten.
      if (!stored.error().is(base::ErrNotExist)) return stored.error();
      if (base::Error saved = save(Root, fresh)) return saved;
      out = fresh;
      return {};
    }
    // The address is left out of the comparison because it may have been scrubbed since. A repeat
    // with another window that moves the due date is a conflict.
    if (stored->realm_id != fresh.realm_id || stored->requested_at != fresh.requested_at ||
        stored->completion_due_at != fresh.completion_due_at) {
      return base::Error::New("data erasure request conflicts with existing record");
    }
    out = *stored;
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<DataErasureRecord> DataErasureStore::update(
    std::string_view operation_id,
    const std::function<base::Error(DataErasureRecord&)>& change) const {
  if (base::Error err = checkRoot(Root)) return base::Fail(err);
  if (!base::ParseUuidIdentifier(operation_id)) {
    return base::Fail(base::Error::New("data erasure operation_id must be UUID"));
  }
  DataErasureRecord out;
  base::Error err = WithFileLock(lockPath(Root), [&]() -> base::Error {
    base::Result<DataErasureRecord> record = load(operation_id);
    if (!record) return record.error();
    // An error from the callback ends the update before save, so the stored file stays as it was.
    if (base::Error refused = change(*record)) return refused;
    if (base::Error saved = save(Root, *record)) return saved;
    out = *record;
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<DataErasureRecord> DataErasureStore::MarkActiveDataDeleted(
    std::string_view operation_id) const {
  return update(operation_id, [this](DataErasureRecord& record) -> base::Error {
    // In a later state the record is written back unchanged, so a repeated call keeps the first
    // deletion time.
    if (record.state == kErasureRequested) {
      record.active_data_deleted_at = now();
      record.state = std::string(kErasureAwaitingBackupRetention);
    }
    return {};
  });
}

}  // namespace torvex::repoworker
