// The last successful reading of each repository's Subversion locks, kept
// as a small artifact with a generation that grows only when the set of
// locks changes, so that a failed live reading can still be answered from
// it (marked stale).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/reservation/v1/result.hpp"

namespace torvex::reservationprojection {

inline constexpr std::string_view kArtifactSchema = "torvex.reservation-projection/v1";
inline constexpr std::size_t kArtifactByteLimit = 8 * 1024 * 1024;

struct Artifact {
  std::string schema;
  std::string repo_id;
  std::int64_t generation = 0;
  base::Time as_of;
  // Sorted by path; null when no lock was held.
  std::optional<std::vector<reservation::v1::Reservation>> reservations;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Artifact::schema), Member("repo_id", &Artifact::repo_id),
                      Member("generation", &Artifact::generation),
                      Member("as_of", &Artifact::as_of),
                      Member("reservations", &Artifact::reservations)};
  }
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Paths {
  std::string artifact;
  std::string lock;
};

// The file names of one repository's artifact and lock below `dir`.
base::Result<Paths> pathsFor(const std::string& dir, std::string_view repo_id);

struct Loaded {
  Artifact artifact;
  bool found = false;
};

// The checks of load on the bytes of an artifact file of `repo_id`.
base::Result<Artifact> decodeArtifact(std::string_view bytes, std::string_view repo_id);

// Reads one artifact file; a missing file is not found and no error.
base::Result<Loaded> load(const std::string& artifact_path, std::string_view repo_id);

// Writes `artifact` over `artifact_path` through an atomic replacement.
base::Error save(const std::string& artifact_path, const Artifact& artifact);

// Given whether a prior artifact was found and the prior artifact, gives
// the current reservations.
using Compute = std::function<base::Result<std::vector<reservation::v1::Reservation>>(
    bool found, const Artifact& prior)>;

struct Store {
  std::string dir;
  // Replaceable clock for tests.
  std::function<base::Time()> now = base::Clock::SystemNow;

  [[nodiscard]] base::Result<Loaded> Load(std::string_view repo_id) const;
  // Under the repository's lock: reads the prior artifact, computes the
  // current reservations and stores them as the next generation unless
  // `only_changed` is set and they equal the stored ones.
  [[nodiscard]] base::Result<Artifact> refresh(std::string_view repo_id, const Compute& compute,
                                               bool only_changed) const;
};

}  // namespace torvex::reservationprojection
