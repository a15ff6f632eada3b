/*
 * Keeps each operation's claim on free space as a JSON file and grants a claim only if the free
 * space, less the other live claims, covers it. Reserve and Ensure follow the same path under the
 * mutex: check the setup, ask the capacity checker, sweep and collect the other claims, subtract
 * them, then write the record. Release only deletes the file. No claims are held in memory between
 * calls, so the directory is the whole state and a new process picks up where the last one
 * stopped.
 */
#include "pkg/repoworker/reservation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"

namespace torvex::repoworker {

const base::Error ErrReservationUnavailable =
    base::Error::New("storage reservation is unavailable");
const base::Error ErrReservationLedgerIncomplete =
    base::Error::New("storage reservation ledger is incomplete");
const base::Error ErrReservationOperationID =
    base::Error::New("reservation operation ID must be UUID");
const base::Error ErrInvalidReservation = base::Error::New("invalid storage reservation");
const base::Error ErrInvalidReservationExpiry =
    base::Error::New("invalid storage reservation expiry");

namespace {

constexpr std::string_view kRecordSuffix = ".json";

// An absent file counts as success, so releasing twice, or releasing what was never reserved, is
// no error.
base::Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::SystemError("remove " + path, errno);
}

}  // namespace

// Must come first in every public operation: the later steps use Root as a directory and call
// through Capacity without testing either again.
base::Error FileReservationLedger::validate() const {
  if (Root.empty() || Root.front() != '/' || !Capacity) return ErrReservationLedgerIncomplete;
  return durable::MkdirAll(Root, 0700);
}

base::Time FileReservationLedger::expiry(base::Time now) const {
  return now.add(TTL > base::Duration::zero() ? TTL : kDefaultReservationTTL);
}

// The caller holds mu_ and passes an id that is a checked UUID or was cut from a name found in
// Root, since it goes into the path as it is. The expiry is left as text; callers parse it.
base::Result<ReservationRecord> FileReservationLedger::loadLocked(
    const std::string& operation_id) const {
  const std::string path = Root + "/" + operation_id + std::string(kRecordSuffix);
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> text =
      base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!text) return base::Fail(text.error().wrap("read " + path));
  ReservationRecord record;
  if (base::Error err = base::json::Decode(*text, record, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  // The id must match the file name, or a copied file would count for the wrong operation. A
  // negative requirement would add to the remaining space when subtracted.
  if (record.operation_id != operation_id || record.content_bytes < 0 ||
      record.required_bytes < 0) {
    return base::Fail(ErrInvalidReservation);
  }
  return record;
}

// Deletes lapsed records and collects the live ones in a single pass, with mu_ held. One
// unreadable record fails the whole call, because leaving out its claim could promise the same
// space twice.
base::Result<std::vector<FileReservationLedger::Live>> FileReservationLedger::liveLocked(
    base::Time now, std::string_view skip) const {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Root);
  if (!entries) return base::Fail(entries.error());
  std::vector<Live> live;
  for (const base::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (entry.is_dir || !name.ends_with(kRecordSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
    base::Result<ReservationRecord> record = loadLocked(id);
    if (!record) return base::Fail(record.error());
    base::Result<base::Time> expires = base::ParseRFC3339(record->expires_at);
    if (!expires) return base::Fail(expires.error());
    // A record lapses at the exact instant of its expiry, not just after it.
    if (*expires <= now) {
      if (base::Error err = RemoveIfExists(Root + "/" + name)) return base::Fail(err);
      continue;
    }
    // The skipped operation is left out only here, so its own record is still read, and still
    // deleted if it has lapsed.
    if (id != skip) live.push_back({id, record->required_bytes});
  }
  return live;
}

base::Error FileReservationLedger::saveLocked(const ReservationRecord& record) const {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text.error();
  text->push_back('\n');
  durable::ReplaceOptions options;
  // A temporary file left behind does not end in ".json", so the sweep never takes it for a
  // record.
  options.temp_prefix = ".reservation-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = std::nullopt;  // validate() made Root
  // The rename is flushed like every other record's: a reservation that
  // vanished after a crash would let the space be promised twice.
  options.sync_directory = true;
  return durable::ReplaceFile(Root + "/" + record.operation_id + std::string(kRecordSuffix), *text,
                              options);
}

std::pair<ReservedSpace, base::Error> FileReservationLedger::Reserve(const base::Context& ctx,
                                                                     std::string_view operation_id,
                                                                     std::int64_t content_bytes,
                                                                     base::Time now) {
  std::lock_guard lock(mu_);
  if (base::Error err = validate()) return {{}, err};
  // Checked before the id becomes part of a file name, and before the checker is asked.
  if (!base::ParseUuid(operation_id)) return {{}, ErrReservationOperationID};
  base::Result<SpaceCheck> space = Capacity->Check(ctx, content_bytes);
  if (!space) return {{}, space.error()};
  // Leaving out the operation's own record makes a second Reserve replace the first claim instead
  // of adding to it.
  base::Result<std::vector<Live>> live = liveLocked(now, operation_id);
  if (!live) return {{}, live.error()};

  std::int64_t remaining = space->available;
  for (const Live& other : *live) {
    // Stopping here keeps the subtraction from going below zero: with 200,000,000 free and another
    // claim of 267,108,864, the answer is 0.
    if (other.required_bytes >= remaining) {
      remaining = 0;
      break;
    }
    remaining -= other.required_bytes;
  }
  // An exact fit is granted. On a shortage nothing is saved, so an earlier claim of this operation
  // that has not lapsed stays as it was.
  if (remaining < space->required) {
    ReservedSpace shortage;
    shortage.available = remaining;
    shortage.required = space->required;
    return {shortage, ErrReservationUnavailable};
  }

  const base::Time expires_at = expiry(now);
  const ReservationRecord record{
      .operation_id = std::string(operation_id),
      .content_bytes = content_bytes,
      .required_bytes = space->required,
      .expires_at = base::FormatRFC3339(expires_at),
  };
  if (base::Error err = saveLocked(record)) return {{}, err};
  return {{.available = remaining, .required = space->required, .expires_at = expires_at}, {}};
}

base::Error FileReservationLedger::Ensure(const base::Context& ctx, std::string_view operation_id,
                                          base::Time now) {
  std::lock_guard lock(mu_);
  if (base::Error err = validate()) return err;
  // Reserve writes records only for UUIDs, so any other id has none; the
  // check also keeps the id from naming a file outside Root.
  if (!base::ParseUuid(operation_id)) return ErrReservationUnavailable;
  // Loaded before the sweep, which deletes this record if it has lapsed. That order lets an
  // operation renew late, as long as no earlier sweep removed the file.
  base::Result<ReservationRecord> record = loadLocked(std::string(operation_id));
  // Any failure to load counts as having no reservation, including a record that is damaged or
  // carries another id.
  if (!record) return ErrReservationUnavailable;
  // Only tested for being readable; the time is not compared with now, so a lapsed record passes.
  if (!base::ParseRFC3339(record->expires_at)) return ErrInvalidReservationExpiry;
  base::Result<SpaceCheck> space = Capacity->Check(ctx, record->content_bytes);
  if (!space) return space.error();
  base::Result<std::vector<Live>> live = liveLocked(now, operation_id);
  if (!live) return live.error();

  std::int64_t remaining = space->available;
  for (const Live& other : *live) {
    if (other.required_bytes >= remaining) return ErrReservationUnavailable;
    remaining -= other.required_bytes;
  }
  if (remaining < space->required) return ErrReservationUnavailable;

  // The requirement is taken from the fresh check and may differ from the one first stored; the
  // content size stays as announced.
  record->required_bytes = space->required;
  record->expires_at = base::FormatRFC3339(expiry(now));
  return saveLocked(*record);
}

// Never reads the record, so a damaged one can still be released.
base::Error FileReservationLedger::Release(std::string_view operation_id) {
  std::lock_guard lock(mu_);
  if (base::Error err = validate()) return err;
  if (!base::ParseUuid(operation_id)) return ErrReservationOperationID;
  return RemoveIfExists(Root + "/" + std::string(operation_id) + std::string(kRecordSuffix));
}

}  // namespace torvex::repoworker
