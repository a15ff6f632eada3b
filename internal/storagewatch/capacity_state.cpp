/*
 * Loads and saves the capacity state as compact JSON in a regular file. Load opens the file, reads
 * a bounded number of bytes and hands them to decodeState, which accepts them only for the same
 * realm and recipient. Save runs the observation and hold checks first and replaces the file only
 * when its bytes would differ. Both go through OpenStateFile, so links and special files are
 * treated alike.
 */
#include "internal/storagewatch/capacity_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "internal/durable/replace.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"
#include "internal/storagewatch/write_holds.hpp"

namespace torvex::storagewatch {

namespace {

State FreshState(std::string_view realm_id, std::string_view recipient) {
  State state;
  state.schema = kStateSchema;
  state.realm = realm_id;
  state.recipient = recipient;
  return state;
}

// The state file opened without blocking, so that a FIFO in its place
// cannot hang the run or a reader; a link or anything but a regular file is
// refused. nullopt when there is no file.
base::Result<std::optional<base::Fd>> OpenStateFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    const int err = base::ErrnoOf(fd.error());
    // A missing file is a normal result, kept apart from errors so that Load can start with a
    // fresh state.
    if (err == ENOENT) return std::optional<base::Fd>();
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP; it gets the same message
    // as other non-regular files.
    if (err == ELOOP) return base::Fail(base::Error::New("capacity state is not a regular file"));
    return base::Fail(fd.error());
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file examined is the one that is
  // read later.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::New("capacity state is not a regular file"));
  }
  return std::optional<base::Fd>(std::move(*fd));
}

base::Error CheckForSave(const State& state) {
  if (state.observation) {
    if (base::Error err = state.observation->validate()) return err;
  }
  return checkWriteHolds(state.write_holds);
}

}  // namespace

base::Result<State> decodeState(std::string_view bytes, std::string_view realm_id,
                                std::string_view recipient) {
  State state;
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, state);
  if (!end) return base::Fail(end.error());
  // DecodeFirst stops after the first JSON value, so anything that follows it must be refused
  // separately.
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("trailing capacity state"));
  }
  // State of another realm or recipient is an error, not a reason to start fresh.
  if (state.schema != kStateSchema || state.realm != realm_id || state.recipient != recipient) {
    return base::Fail(base::Error::New("capacity state identity differs from configuration"));
  }
  // FreshState fills in no snapshot, so one without a schema is let through without validation.
  if (!state.snapshot.schema.empty()) {
    if (base::Error err = state.snapshot.Validate(realm_id)) return base::Fail(err);
  }
  if (state.pending.size() > kMaxStateEntries) {
    return base::Fail(base::Error::New("too many pending capacity emails"));
  }
  if (state.observation) {
    if (base::Error err = state.observation->validate()) return base::Fail(err);
    // Runs on a validated observation and before checkWriteHolds, so that the check covers the
    // holds as this call leaves them.
    holdBlockedDevices(state.write_holds, *state.observation);
  }
  if (base::Error err = checkWriteHolds(state.write_holds)) return base::Fail(err);
  return state;
}

base::Result<State> Load(const std::string& path, std::string_view realm_id,
                         std::string_view recipient) {
  base::Result<std::optional<base::Fd>> fd = OpenStateFile(path);
  if (!fd) return base::Fail(fd.error());
  if (!fd->has_value()) return FreshState(realm_id, recipient);
  base::Result<std::string> bytes = base::ReadAll((*fd)->get(), kMaxStateBytes);
  if (!bytes) return base::Fail(bytes.error());
  return decodeState(*bytes, realm_id, recipient);
}

base::Error State::Save(const std::string& path) const {
  if (base::Error err = CheckForSave(*this)) return err;
  base::Result<std::string> bytes = base::json::EncodeCompact(*this);
  if (!bytes) return bytes.error();
  if (bytes->size() > kMaxStateBytes) return base::Error::New("capacity state too large");

  // A quiet run leaves the file, its inode and its time alone.
  base::Result<std::optional<base::Fd>> current = OpenStateFile(path);
  // A failure to open or read the current file is not returned here; it only means the bytes
  // cannot be compared, and the save goes on to ReplaceFile.
  if (current && current->has_value()) {
    // The limit is one byte above the largest allowed encoding, so a longer file cannot pass as
    // equal on its first kMaxStateBytes bytes.
    base::Result<std::string> stored = base::ReadAll((*current)->get(), kMaxStateBytes + 1);
    if (stored && *stored == *bytes) return {};
  }

  return durable::ReplaceFile(path, *bytes, ownedReplaceOptions(".capacity-", path));
}

}  // namespace torvex::storagewatch
