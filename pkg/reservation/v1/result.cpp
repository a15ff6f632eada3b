/*
 * Checks that a reservation result makes sense as a whole, beyond being well-formed JSON.
 * ParseResult decodes strictly and then applies the rules in a fixed order, returning the first
 * error. Results come in three shapes: the v2 server selector with an empty repo_id, a deleted
 * repository, and a repository with a reading. The first two must carry no reading and return
 * early; the third goes on to the unknown and freshness rules. validateStorageWrite and
 * validateOwnership run before the shape is settled, so they test schema and state themselves.
 */
#include "pkg/reservation/v1/result.hpp"

#include <set>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/decode.hpp"
#include "pkg/reservation/v1/request.hpp"

namespace torvex::reservation::v1 {

namespace {
const base::Error ErrCapacityObservation = base::Error::New("invalid storage capacity observation");
const base::Error ErrWriteOutsideSelector =
    base::Error::New("storage write state outside active repository selector");
const base::Error ErrWriteObservation = base::Error::New("invalid storage write observation");
const base::Error ErrServerCapacity = base::Error::New("invalid server storage capacity");
const base::Error ErrSchemaMissing =
    base::Error::New("reservation result schema or repo id missing");
const base::Error ErrServerMetadata = base::Error::New("invalid server metadata state");
const base::Error ErrMetadataOutside =
    base::Error::New("server metadata outside v2 server selector");
const base::Error ErrLegacyLifecycle =
    base::Error::New("legacy reservation result carries lifecycle state");
const base::Error ErrStateRepoId = base::Error::New("state result repo id must be UUID");
const base::Error ErrTerminalState = base::Error::New("invalid terminal repository state");
const base::Error ErrRepositoryState = base::Error::New("invalid repository state");
const base::Error ErrUnknownData = base::Error::New(
    "reservation result unknown must carry no data and not also be stale");
const base::Error ErrUnknownFreshness =
    base::Error::New("reservation result unknown must not carry as_of/generation");
const base::Error ErrFreshness = base::Error::New(
    "reservation result fresh/stale must carry a non-zero as_of and generation");
const base::Error ErrOwnership = base::Error::New("invalid authoritative path ownership");

// A stored zero time counts as missing, just like an empty optional.
bool present(const std::optional<base::Time>& t) { return t && !t->is_zero(); }

bool isUuid(std::string_view text) { return base::ParseUuid(text).has_value(); }

// An absent list and an empty one count the same.
bool hasReservations(const Result& r) { return r.reservations && !r.reservations->empty(); }

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// No lifecycle data at all: what deleted and server selector results carry.
bool withoutReadingData(const Result& r) {
  // The view's own generation and time are the exception: they must be set even though the reading
  // is empty.
  return !r.unknown && !r.stale && !hasReservations(r) && r.as_of.is_zero() &&
         r.generation.empty() && r.detail.empty() && r.view_generation > 0 &&
         present(r.view_generated_at);
}

bool validServerId(std::string_view id) {
  if (base::IsBlank(id)) return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' ') {
      return false;
    }
  }
  return true;
}

base::Error validateSnapshot(const Snapshot& snapshot) {
  if (snapshot.revision < 0 || !isUuid(snapshot.repository_uuid)) return ErrOwnership;
  // The views point into the paths of the snapshot, which outlives the set; insert reports false
  // for a path seen before.
  std::set<std::string_view> seen;
  for (const SnapshotEntry& entry : snapshot.entries) {
    if (!validRelativePath(entry.path) || !seen.insert(entry.path).second) return ErrOwnership;
    if (!hex64(entry.object_id)) return ErrOwnership;
    // At snapshot revision 7, values from 1 to 7 pass. At revision 0 no value can, so such a
    // snapshot must have no entries.
    if (entry.created_revision < 1 || entry.created_revision > snapshot.revision) {
      return ErrOwnership;
    }
    if (entry.kind != "file" && entry.kind != "dir") return ErrOwnership;
    if (!isUuid(entry.owner_realm_id)) return ErrOwnership;
  }
  return {};
}
}  // namespace

base::Error StorageCapacity::Validate() const {
  if (state == "unknown") {
    if (total_bytes == 0 && available_bytes == 0 && !present(measured_at) &&
        valid_for_seconds == 0) {
      return {};
    }
    return ErrCapacityObservation;
  }
  // Zero is allowed for available_bytes and valid_for_seconds, but not for total_bytes. State
  // names other than the two handled end in the error below.
  if (state == "observed" && total_bytes >= 1 && total_bytes <= kMaxTotalBytes &&
      available_bytes <= total_bytes && present(measured_at) && valid_for_seconds >= 0 &&
      valid_for_seconds <= kMaxValidForSeconds) {
    return {};
  }
  return ErrCapacityObservation;
}

base::Error validateStorageWrite(const Result& result) {
  if (!result.storage_write) return {};
  if ((result.schema != kSchemaV2 && result.schema != kSchemaV3) || result.repo_id.empty() ||
      result.repository_state != "active") {
    return ErrWriteOutsideSelector;
  }
  const StorageWrite& w = *result.storage_write;
  // These observations must last at least one second, whereas capacity accepts zero.
  if (w.state == "available" || w.state == "blocked") {
    if (present(w.measured_at) && w.valid_for_seconds >= 1 &&
        w.valid_for_seconds <= kMaxValidForSeconds) {
      return {};
    }
  } else if (w.state == "unknown") {
    if (!present(w.measured_at) && w.valid_for_seconds == 0) return {};
  }
  return ErrWriteObservation;
}

bool validRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (char c : path) {
    if (c == '\\' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  std::size_t start = 0;
  // Walks the segments between slashes: "a/b" gives "a" from 0 and "b" from 2, then start is 4 and
  // the loop ends. "a//b" has an empty segment at 2 and is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Error validateOwnership(const Result& result) {
  const bool v3 = result.schema == kSchemaV3;
  if (result.reservations) {
    std::set<std::string_view> paths;
    for (const Reservation& r : *result.reservations) {
      // Path form, token and uniqueness are v3 rules; under v1 and v2 the same path may be listed
      // twice.
      if (v3 && (!validRelativePath(r.path) || r.token.empty() || !paths.insert(r.path).second)) {
        return ErrOwnership;
      }
      if (!r.owner_realm_id.empty() && (!v3 || !isUuid(r.owner_realm_id))) return ErrOwnership;
    }
  }
  if (v3 && result.repo_id.empty()) return ErrOwnership;
  // A v3 result for a repository that is not deleted has either a snapshot or a non-blank
  // ownership_detail, never both and never neither. A snapshot also rules out stale and unknown.
  if (v3 && result.repository_state != "deleted") {
    if (result.path_ownership) {
      if (!result.ownership_detail.empty() || result.stale || result.unknown) return ErrOwnership;
      return validateSnapshot(*result.path_ownership);
    }
    if (base::IsBlank(result.ownership_detail)) return ErrOwnership;
    return {};
  }
  // Reached by v1, v2 and deleted v3 results; ownership data has no place in them.
  if (result.path_ownership || !result.ownership_detail.empty()) return ErrOwnership;
  return {};
}

base::Result<Result> ParseResult(std::string_view bytes) {
  Result r;
  if (base::Error err = decodeExactlyOne(bytes, r)) return base::Fail(err);
  if (base::Error err = validateStorageWrite(r)) return base::Fail(err);
  if (r.storage_capacity) {
    // The specific capacity error is replaced by one that also covers a wrong selector.
    if (r.schema != kSchemaV2 || !r.repo_id.empty() || r.storage_capacity->Validate()) {
      return base::Fail(ErrServerCapacity);
    }
  }
  if (!isSingleSchema(r.schema)) return base::Fail(ErrSchemaMissing);
  if (base::Error err = validateOwnership(r)) return base::Fail(err);
  // Settled before the checks on repo_id and server metadata, which would refuse the empty id and
  // the server name.
  if (r.schema == kSchemaV2 && r.repo_id.empty()) {
    if (!validServerId(r.server_id) || clientview::ValidateServerDisplayName(r.server_display_name) ||
        !r.repository_state.empty() || !withoutReadingData(r)) {
      return base::Fail(ErrServerMetadata);
    }
    return r;
  }
  if (r.repo_id.empty() || !r.server_id.empty() || !r.server_display_name.empty()) {
    return base::Fail(ErrMetadataOutside);
  }
  if (r.schema == kSchemaV1) {
    if (!r.repository_state.empty()) return base::Fail(ErrLegacyLifecycle);
  } else {
    // v1 is exempt: its repo_id needs only to be non-empty.
    if (!isUuid(r.repo_id)) return base::Fail(ErrStateRepoId);
    if (r.repository_state == "deleted") {
      if (!withoutReadingData(r)) return base::Fail(ErrTerminalState);
      // Returns before the freshness rules, which would refuse the missing as_of and generation.
      return r;
    }
    if (r.repository_state != "active") return base::Fail(ErrRepositoryState);
  }
  // Unknown and stale exclude each other, and unknown must not hint at a reading. A stale result
  // falls through and, like a fresh one, needs both as_of and generation.
  if (r.unknown) {
    if (r.stale || hasReservations(r)) return base::Fail(ErrUnknownData);
    if (!r.as_of.is_zero() || !r.generation.empty()) return base::Fail(ErrUnknownFreshness);
    return r;
  }
  if (r.as_of.is_zero() || r.generation.empty()) return base::Fail(ErrFreshness);
  return r;
}

}  // namespace torvex::reservation::v1
