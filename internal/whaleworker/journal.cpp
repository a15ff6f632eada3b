/*
 * Keeps the record of each generation as a JSON file in a directory named after its id. Create
 * builds a directory under a temporary name and renames it into place; Save loads the stored
 * record, checks the step from old to new and replaces the file. Both pass the record through
 * validateRecord before writing, and Load does so after reading. No record is held in memory
 * between calls, so the files are the shared state. Save reads, checks and writes in separate
 * steps, hence the caller's window lock, whereas racing Creates are settled by the rename.
 */
#include "internal/whaleworker/journal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/whaleworker/errors.hpp"
#include "pkg/vadir/v1/request.hpp"
#include "pkg/vadir/v1/state.hpp"

namespace torvex::whaleworker {

namespace v1 = vadir::v1;

namespace {

constexpr std::size_t kRecordLimit = 1 << 20;
constexpr std::string_view kStateFile = "state.json";

const base::Error ErrRootRelative = base::Error::New("Vadir journal root must be absolute");

// Checks the form alone; nothing compares created_at with updated_at.
bool validTime(const std::string& text) { return static_cast<bool>(base::ParseRFC3339(text)); }

// Any direction other than PUT is judged by the GET states, so validateRecord checks the direction
// first. Rejected and cancelled belong to both.
bool stateOf(std::string_view dir, std::string_view s) {
  if (s == v1::state::kRejected || s == v1::state::kCancelled) return true;
  if (dir == v1::direction::kPut) {
    return s == v1::state::kReceiving || s == v1::state::kValidating ||
           s == v1::state::kCommitting || s == v1::state::kPublished;
  }
  return s == v1::state::kAwaitingConfirmation || s == v1::state::kMaterializing ||
         s == v1::state::kVerifying || s == v1::state::kLocal;
}

base::Result<std::string> encodeRecord(const Record& record) {
  base::Result<std::string> text = base::json::EncodeIndented(record);
  if (!text) return base::Fail(text.error());
  return *text + "\n";
}

base::Error writeRecord(const std::string& target, const Record& record) {
  base::Result<std::string> bytes = encodeRecord(record);
  if (!bytes) return bytes.error();
  durable::ReplaceOptions options;
  options.temp_prefix = ".state-";
  options.mode = 0600;
  options.parent_mode = 0700;
  return durable::ReplaceFile(target, *bytes, options);
}

// Eight random bytes give 16 hex digits, as in `.generation-<16 digits>.tmp`.
base::Result<std::string> randomName(std::string_view prefix) {
  base::Result<std::string> bytes = base::RandomBytes(8);
  if (!bytes) return base::Fail(bytes.error());
  return std::string(prefix) + base::HexEncode(*bytes) + ".tmp";
}

}  // namespace

base::Error validateRecord(const Record& r) {
  if (r.Schema != kGenerationSchema) return base::Error::New("unsupported generation schema");
  if (base::Error err = v1::ValidateIdentity(r.Identity)) return err;
  if (!validTime(r.CreatedAt)) return base::Error::New("created_at is invalid");
  if (!validTime(r.UpdatedAt)) return base::Error::New("updated_at is invalid");
  if (r.BytesHave < 0 || r.BytesHave > r.Identity.expected_size) {
    return base::Error::New("offset must be in range 0..expected_size");
  }
  if (r.Direction != v1::direction::kPut && r.Direction != v1::direction::kGet) {
    return base::Error::New("invalid Vadir direction");
  }
  if (!stateOf(r.Direction, r.State)) {
    return base::Error::New("state is invalid for Vadir direction");
  }
  // At 60 of 100 bytes a PUT can be only receiving, rejected or cancelled, and a GET cannot yet be
  // verifying or local.
  const bool complete = r.BytesHave == r.Identity.expected_size;
  if (r.Direction == v1::direction::kPut && !complete &&
      (r.State == v1::state::kValidating || r.State == v1::state::kCommitting ||
       r.State == v1::state::kPublished)) {
    return base::Error::New("PUT cannot leave receiving before all bytes are durable");
  }
  if (r.Direction == v1::direction::kGet && !complete &&
      (r.State == v1::state::kVerifying || r.State == v1::state::kLocal)) {
    return base::Error::New("GET cannot verify before all bytes are durable");
  }
  // A base of 0 can be a recorded one, so CommitBaseKnown tells it from none. With base 7 a
  // published record is refused at revision 7 and passes at 8; in other states a revision may be
  // stored without a base.
  if (r.CommitBaseRevision < 0 || (r.CommitBaseRevision != 0 && !r.CommitBaseKnown) ||
      r.Revision < 0 ||
      (r.State == v1::state::kPublished &&
       (!r.CommitBaseKnown || r.Revision <= 0 || r.Revision <= r.CommitBaseRevision))) {
    return base::Error::New("published generation requires a positive revision");
  }
  return {};
}

// Lenient mode lets unknown members pass; the two prefixes tell text that does not decode from a
// record that breaks a rule.
base::Result<Record> DecodeRecord(std::string_view text) {
  Record record;
  if (base::Error err = base::json::Decode(text, record, base::json::Mode::kLenient)) {
    return base::Fail(base::Wrapf(err, "decode Vadir journal: {}"));
  }
  if (base::Error err = validateRecord(record)) {
    return base::Fail(base::Wrapf(err, "invalid Vadir journal: {}"));
  }
  return record;
}

base::Time Journal::now() const { return Now ? Now() : base::Clock::SystemNow(); }

std::string Journal::Dir(std::string_view generation_id) const {
  return base::JoinPath(Root, generation_id);
}

base::Result<std::optional<Record>> Journal::Load(std::string_view generation_id) const {
  if (!base::IsAbsolute(Root)) return base::Fail(ErrRootRelative);
  // The id becomes a path component, so anything but a canonical UUID, `../x` for one, is refused
  // before it reaches the disk.
  if (!base::IsCanonicalUuid(generation_id)) {
    return base::Fail(base::Error::New("generation_id must be a canonical UUID"));
  }
  base::Result<std::string> text =
      base::ReadRecordFile(base::JoinPath(Dir(generation_id), kStateFile), kRecordLimit);
  if (!text) {
    // Only a missing file means no such generation. An unreadable or invalid one stays an error,
    // otherwise Create would treat the id as free.
    if (text.error().is(base::ErrNotExist)) return std::optional<Record>();
    return base::Fail(text.error());
  }
  base::Result<Record> record = DecodeRecord(*text);
  if (!record) return base::Fail(record.error());
  // Catches a record copied or moved into another generation's directory.
  if (record->Identity.generation_id != generation_id) {
    return base::Fail(base::Error::New("invalid Vadir journal: generation path mismatch"));
  }
  return std::optional<Record>(std::move(*record));
}

base::Result<Record> Journal::Create(const v1::Identity& identity,
                                     std::string_view direction) const {
  if (!base::IsAbsolute(Root)) return base::Fail(ErrRootRelative);
  if (base::Error err = v1::ValidateIdentity(identity)) return base::Fail(err);
  std::string_view initial;
  if (direction == v1::direction::kPut) {
    initial = v1::state::kReceiving;
  } else if (direction == v1::direction::kGet) {
    initial = v1::state::kAwaitingConfirmation;
  } else {
    return base::Fail(base::Error::New("invalid Vadir direction"));
  }
  // Used before creating and again after a lost rename. No record passes through as nullopt, the
  // same identity and direction return the record, anything else conflicts.
  auto matching = [&](const std::optional<Record>& stored) -> base::Result<std::optional<Record>> {
    if (!stored) return stored;
    if (stored->Identity == identity && stored->Direction == direction) return stored;
    return base::Fail(ErrGenerationConflict);
  };
  base::Result<std::optional<Record>> stored = Load(identity.generation_id);
  if (!stored) return base::Fail(stored.error());
  base::Result<std::optional<Record>> same = matching(*stored);
  if (!same) return base::Fail(same.error());
  // A repeat returns the stored record as it is, with its progress and old timestamps.
  if (*same) return **same;

  Record record;
  record.Schema = std::string(kGenerationSchema);
  record.Identity = identity;
  record.Direction = std::string(direction);
  record.State = std::string(initial);
  const std::string stamp = base::FormatRFC3339(now());
  record.CreatedAt = stamp;
  record.UpdatedAt = stamp;
  if (base::Error err = validateRecord(record)) return base::Fail(err);

  // The first change on disk; the argument checks lie above, so a refused call leaves no directory
  // behind.
  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);
  base::Result<std::string> name = randomName(".generation-");
  if (!name) return base::Fail(name.error());
  // Lies in Root like the final directory, as rename cannot cross filesystems.
  const std::string temp = base::JoinPath(Root, *name);
  if (::mkdir(temp.c_str(), 0700) != 0) {
    return base::Fail(base::SystemError("mkdir " + temp, errno));
  }
  // Removes the temporary directory on every return. After a successful rename the old path is
  // gone and there is nothing to remove; the error_code overload reports a failure there instead
  // of throwing out of the destructor.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{temp};
  if (base::Error err = writeRecord(base::JoinPath(temp, kStateFile), record)) {
    return base::Fail(err);
  }
  // Syncs the state.json entry before the directory gets its final name, so that a crash does not
  // expose a generation without its record.
  if (base::Error err = syncDir(temp)) return base::Fail(err);
  const std::string dir = Dir(identity.generation_id);
  // rename refuses a target directory that is not empty, so when two Creates race the second fails
  // here and takes the winner's record if it matches.
  if (::rename(temp.c_str(), dir.c_str()) != 0) {
    // Built at once, since Load below may change errno.
    base::Error rename_err = base::SystemError("rename " + temp, errno);
    base::Result<std::optional<Record>> again = Load(identity.generation_id);
    if (!again || !*again) return base::Fail(rename_err);
    base::Result<std::optional<Record>> raced = matching(*again);
    if (!raced) return base::Fail(raced.error());
    return **raced;
  }
  // Persists the new name itself. On failure the directory is already in place, and a repeated
  // Create finds it.
  if (base::Error err = syncDir(Root)) return base::Fail(err);
  return record;
}

base::Error Journal::Save(Record& next) const {
  base::Result<std::optional<Record>> stored = Load(next.Identity.generation_id);
  if (!stored) return stored.error();
  if (!*stored) return base::Error::New("Vadir generation does not exist");
  const Record& old = **stored;
  if (old.Identity != next.Identity || old.Direction != next.Direction) {
    return ErrGenerationConflict;
  }
  if (old.CreatedAt != next.CreatedAt) return ErrGenerationConflict;
  // 0 means not yet recorded: 0 to 5 is allowed, after which 5 to 6 and 5 to 0 are both refused.
  if (next.Revision < old.Revision || (old.Revision != 0 && next.Revision != old.Revision)) {
    return base::Error::New("Vadir revision is immutable once recorded");
  }
  // The base can be set while it is unknown; from then on flag and value are both fixed.
  if (old.CommitBaseKnown &&
      (!next.CommitBaseKnown || next.CommitBaseRevision != old.CommitBaseRevision)) {
    return base::Error::New("Vadir commit base revision is immutable once recorded");
  }
  if (next.BytesHave < old.BytesHave) {
    return base::Error::New("Vadir durable offset cannot decrease");
  }
  // A save that keeps the state, such as one that only raises BytesHave, passes through here too,
  // so the transition table has to allow it.
  if (!v1::CanTransition(next.Direction, old.State, next.State)) {
    return base::Errorf("invalid Vadir state transition {} -> {}", old.State, next.State);
  }
  // Stamped in the caller's record and before validation, so what is checked is what is written,
  // and `next` equals the stored record after success.
  next.Schema = std::string(kGenerationSchema);
  next.UpdatedAt = base::FormatRFC3339(now());
  if (base::Error err = validateRecord(next)) return err;
  return writeRecord(base::JoinPath(Dir(next.Identity.generation_id), kStateFile), next);
}

// Builds the path without looking for the file; a generation with no record yields one too, while
// an invalid record is an error.
base::Result<std::string> Journal::PayloadPath(std::string_view generation_id) const {
  base::Result<std::optional<Record>> stored = Load(generation_id);
  if (!stored) return base::Fail(stored.error());
  return base::JoinPath(Dir(generation_id), kPayloadPartial);
}

base::Error syncDir(const std::string& dir) { return base::FsyncDir(dir); }

}  // namespace torvex::whaleworker
