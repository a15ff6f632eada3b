/*
 * Stores each upload request as a JSON file named after its id, and gives each request a lock
 * file. `Put` stamps, encodes and verifies a record before it replaces the file, and `Lookup`
 * reads it back through the same lenient decoder. Neither takes the lock: a caller that must keep
 * others away from a request holds the result of `lockOperation` around both.
 */
#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/mobileworker/ledger.hpp"
#include "internal/storagewatch/monitor_lock.hpp"

namespace torvex::mobileworker {
namespace {

constexpr mode_t kDirMode = 0700;

// Request ids have passed the UUID rule before they reach the ledger; this
// only keeps a caller's slip from naming a file outside it.
base::Error CheckFileName(std::string_view request_id) {
  // The explicit length 2 is needed, since the view would otherwise end at the NUL and search for
  // "/" alone.
  if (request_id.empty() || request_id == "." || request_id == ".." ||
      request_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return base::Errorf("invalid ledger request id {}", base::quote(request_id));
  }
  return {};
}

std::string RecordPath(const std::string& dir, std::string_view request_id) {
  return dir + "/" + std::string(request_id) + ".json";
}

base::Error DecodeRecord(std::string_view text, Record& record) {
  if (base::Error err = base::json::Decode(text, record, base::json::Mode::kLenient)) {
    // Adds the context to the text while keeping the original error as the cause.
    return base::Error::Wrapping(err, "decode ledger record: " + err.text());
  }
  return {};
}

}  // namespace

base::Result<std::string> encodeLedgerRecord(const Record& record) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return text;
  return *text + "\n";
}

base::Result<std::optional<Record>> Ledger::Lookup(std::string_view request_id) const {
  if (base::Error err = CheckFileName(request_id)) return base::Fail(err);
  base::Result<base::Fd> fd = base::OpenFile(RecordPath(Dir, request_id), O_RDONLY);
  if (!fd) {
    // Only a missing file means "no record"; every other failure is reported, so that an
    // unreadable record is not taken for a new request.
    if (fd.error().is(base::ErrNotExist)) return std::optional<Record>();
    return base::Fail(fd.error());
  }
  base::Result<std::string> text =
      base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!text) return base::Fail(text.error());
  Record record;
  if (base::Error err = DecodeRecord(*text, record)) return base::Fail(err);
  return std::optional<Record>(std::move(record));
}

base::Error Ledger::Put(Record& record) const {
  if (base::Error err = CheckFileName(record.request_id)) return err;
  // Changes the caller's record, and the new time stays there even if a later step fails.
  record.updated_at = base::Clock::SystemNow();
  base::Result<std::string> bytes = encodeLedgerRecord(record);
  if (!bytes) return bytes.error().wrap("encode ledger record");
  // What is stored must read back as this very record.
  Record check;
  if (base::Error err = DecodeRecord(*bytes, check)) return err;
  // Comes before the replacement, so a record that would be altered by its own encoding leaves the
  // older file untouched.
  if (!(check == record)) return base::Error::New("ledger record does not read back as written");
  durable::ReplaceOptions options;
  options.temp_prefix = ".ledger-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = kDirMode;
  return durable::ReplaceFile(RecordPath(Dir, record.request_id), *bytes, options);
}

base::Result<base::Fd> Ledger::lockOperation(std::string_view request_id) const {
  if (base::Error err = durable::MkdirAll(Dir, kDirMode)) return base::Fail(err);
  // The hash turns any id into 64 hex digits, so no check of the name is needed here.
  return storagewatch::Lock(Dir + "/" + base::Sha256Hex(request_id) + ".lock");
}

}  // namespace torvex::mobileworker
