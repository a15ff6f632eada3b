/*
 * Keeps one JSON artifact per repository with its last known locks, and numbers each stored state
 * with a generation. A refresh takes the repository's file lock, loads the prior artifact, asks
 * the caller's function for the current locks, and then either saves a next generation or returns
 * the stored one with a new time. Loading checks size, schema, repository id, generation and time
 * before anything is handed out.
 */
#include "pkg/reservationprojection/store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <limits>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::reservationprojection {
namespace {

using reservation::v1::Reservation;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits, either case; anything else is stored under
// a hex name so that braces, prefixes or slashes never reach the file name.
bool plainUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return true;
}

// Gives lists a common order so that they can be compared and stored regardless of how the caller
// returned them. Entries with equal paths keep their relative order.
std::vector<Reservation> sortedByPath(std::vector<Reservation> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Reservation& a, const Reservation& b) { return a.path < b.path; });
  return list;
}

}  // namespace

base::Result<Paths> pathsFor(const std::string& dir, std::string_view repo_id) {
  if (repo_id.empty()) {
    return base::Fail(base::Error::New("reservation projection requires a non-empty repo id"));
  }
  // The id "r1", for instance, becomes hex-7231.json with the lock file .hex-7231.flock. A UUID is
  // used as it stands, without folding its case.
  std::string name = plainUUID(repo_id) ? std::string(repo_id) : "hex-" + base::HexEncode(repo_id);
  return Paths{dir + "/" + name + ".json", dir + "/." + name + ".flock"};
}

base::Result<Artifact> decodeArtifact(std::string_view bytes, std::string_view repo_id) {
  Artifact a;
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, a);
  if (!end) return base::Fail(end.error());
  if (a.schema != kArtifactSchema || a.repo_id != repo_id) {
    return base::Fail(base::Error::New("reservation projection artifact schema or repo_id mismatch"));
  }
  // The largest value is refused because refresh adds one to a loaded generation, which would
  // overflow.
  if (a.generation <= 0 || a.generation == std::numeric_limits<std::int64_t>::max() ||
      a.as_of.is_zero()) {
    return base::Fail(base::Error::New(
        "reservation projection artifact has invalid generation or observation time"));
  }
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("reservation projection artifact has trailing data"));
  }
  return a;
}

base::Result<Loaded> load(const std::string& artifact_path, std::string_view repo_id) {
  // With O_NOFOLLOW a symbolic link at this path fails to open. That is reported as an error and
  // not as a missing artifact.
  base::Result<base::Fd> fd = base::OpenFile(artifact_path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().is(base::ErrNotExist)) return Loaded{};
    return base::Fail(fd.error());
  }
  // Asks for one byte more than allowed, so a file of exactly 8388608 bytes passes and a longer
  // one is noticed without reading all of it.
  base::Result<std::string> bytes = base::ReadAll(fd->get(), kArtifactByteLimit + 1);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() > kArtifactByteLimit) {
    return base::Fail(base::Error::New(artifact_path + ": reservation projection artifact exceeds 8 MiB"));
  }
  base::Result<Artifact> artifact = decodeArtifact(*bytes, repo_id);
  if (!artifact) return base::Fail(artifact.error());
  return Loaded{std::move(*artifact), true};
}

base::Error save(const std::string& artifact_path, const Artifact& artifact) {
  base::Result<std::string> text = base::json::EncodeIndented(artifact);
  if (!text) return text.error();
  text->push_back('\n');
  durable::ReplaceOptions options;
  options.temp_prefix = ".reservation-projection-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(artifact_path, *text, options);
}

// Takes no lock. It relies on save replacing the file atomically, so a reader gets either the old
// artifact or the new one.
base::Result<Loaded> Store::Load(std::string_view repo_id) const {
  base::Result<Paths> paths = pathsFor(dir, repo_id);
  if (!paths) return base::Fail(paths.error());
  return load(paths->artifact, repo_id);
}

base::Result<Artifact> Store::refresh(std::string_view repo_id, const Compute& compute,
                                      bool only_changed) const {
  // Stricter than pathsFor, which refuses only an empty id: one made of blanks is refused here
  // too.
  if (base::TrimSpace(repo_id).empty()) {
    return base::Fail(base::Error::New("reservation projection refresh requires a repo id"));
  }
  base::Result<Paths> paths = pathsFor(dir, repo_id);
  if (!paths) return base::Fail(paths.error());
  // Must come before locking, because the lock file lies in this directory.
  if (base::Error err = durable::MkdirAll(dir, 0700)) return base::Fail(err);

  Artifact result;
  // The load, the computation and the save share one lock, so two refreshes of a repository cannot
  // both build the same next generation from one prior artifact.
  base::Error err = repoworker::WithFileLockContext(
      base::Background(), paths->lock, [&]() -> base::Error {
        // An unreadable prior artifact counts as none: the next one starts
        // again at generation 1 and replaces it.
        Loaded prior;
        if (base::Result<Loaded> loaded = load(paths->artifact, repo_id)) prior = *loaded;
        if (!prior.found) prior.artifact = Artifact{};
        // Read before the locks are computed, so as_of never claims a later moment than the start
        // of the reading.
        base::Time now = this->now();
        base::Result<std::vector<Reservation>> current = compute(prior.found, prior.artifact);
        // Returns before anything is written, so a failed reading leaves the stored artifact as it
        // was.
        if (!current) return current.error();
        std::vector<Reservation> fresh = sortedByPath(std::move(*current));
        if (only_changed && prior.found) {
          std::vector<Reservation> stored =
              sortedByPath(prior.artifact.reservations.value_or(std::vector<Reservation>{}));
          if (stored == fresh) {
            // Nothing is saved on this path: the caller gets the current time with the old
            // generation, while the file keeps its earlier as_of.
            result = prior.artifact;
            result.as_of = now;
            // An empty list is returned as null, the same form in which it would be stored.
            result.reservations = fresh.empty() ? std::nullopt
                                                : std::optional(std::move(fresh));
            return {};
          }
        }
        Artifact next;
        next.schema = std::string(kArtifactSchema);
        next.repo_id = std::string(repo_id);
        // Without a prior artifact the default of 0 makes this 1, and a stored 7 becomes 8. When
        // only_changed is false this happens even if the locks are the same.
        next.generation = prior.artifact.generation + 1;
        next.as_of = now;
        if (!fresh.empty()) next.reservations = std::move(fresh);
        if (base::Error saved = save(paths->artifact, next)) return saved;
        result = std::move(next);
        return {};
      });
  if (err) return base::Fail(err);
  return result;
}

}  // namespace torvex::reservationprojection
