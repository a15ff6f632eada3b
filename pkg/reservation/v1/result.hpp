// The reservation result, its parts and the rules every result must pass
// before it is sent or after it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::reservation::v1 {

// Longest lifetime an observation may claim, for capacity and for write state alike.
inline constexpr std::int64_t kMaxValidForSeconds = 180;
// Up to this value a double holds each integer exactly, so JSON readers that use doubles do not
// round the byte count.
inline constexpr std::uint64_t kMaxTotalBytes = 9007199254740991;  // 2^53 - 1

// What the other fields may hold depends on state. "unknown" needs zeros and no time; "observed"
// needs a total from 1 to kMaxTotalBytes, no more available than total, a time, and a lifetime of
// 0 to 180 seconds.
struct StorageCapacity {
  std::string state;  // "observed" or "unknown"
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::optional<base::Time> measured_at;
  std::int64_t valid_for_seconds = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = StorageCapacity;
    return std::tuple{Member("state", &S::state),
                      Member("total_bytes", &S::total_bytes, kOmitEmpty),
                      Member("available_bytes", &S::available_bytes, kOmitEmpty),
                      Member("measured_at", &S::measured_at, kOmitEmpty),
                      Member("valid_for_seconds", &S::valid_for_seconds)};
  }

  [[nodiscard]] base::Error Validate() const;
  friend bool operator==(const StorageCapacity&, const StorageCapacity&) = default;
};

// With "available" or "blocked" a time and a lifetime of 1 to 180 seconds are required; with
// "unknown" both must be missing or zero. The rules are in validateStorageWrite, since they also
// need the result's schema and repository state.
struct StorageWrite {
  std::string state;  // "available", "blocked" or "unknown"
  std::optional<base::Time> measured_at;
  std::int64_t valid_for_seconds = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = StorageWrite;
    return std::tuple{Member("state", &S::state),
                      Member("measured_at", &S::measured_at, kOmitEmpty),
                      Member("valid_for_seconds", &S::valid_for_seconds)};
  }
  friend bool operator==(const StorageWrite&, const StorageWrite&) = default;
};

// One owned path of the repository's history.
struct SnapshotEntry {
  // Must be unique within the snapshot and pass validRelativePath.
  std::string path;
  std::string object_id;  // 64 hexadecimal digits
  std::int64_t created_revision = 0;
  std::string first_committer;
  std::string kind;  // "file" or "dir"
  // Must be a UUID; an entry read without this member has an empty one and is refused.
  std::string owner_realm_id;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using E = SnapshotEntry;
    return std::tuple{Member("path", &E::path), Member("object_id", &E::object_id),
                      Member("created_revision", &E::created_revision),
                      Member("first_committer", &E::first_committer), Member("kind", &E::kind),
                      Member("owner_realm_id", &E::owner_realm_id, kOmitEmpty)};
  }
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// The path ownership snapshot of a repository at one head revision.
struct Snapshot {
  std::string repository_uuid;
  // Zero or more, and the upper bound for created_revision in the entries.
  std::int64_t revision = 0;
  std::vector<SnapshotEntry> entries;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("repository_uuid", &Snapshot::repository_uuid, kOmitEmpty),
                      Member("revision", &Snapshot::revision),
                      Member("entries", &Snapshot::entries)};
  }
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One held Subversion lock.
struct Reservation {
  // May be empty; otherwise it must be a UUID, and the schema must be v3.
  std::string owner_realm_id;
  std::string path;
  std::string token;
  std::string owner_id;
  std::string comment;
  std::string created_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Reservation;
    return std::tuple{Member("owner_realm_id", &R::owner_realm_id, kOmitEmpty),
                      Member("path", &R::path), Member("token", &R::token),
                      Member("owner_id", &R::owner_id, kOmitEmpty),
                      Member("comment", &R::comment, kOmitEmpty),
                      Member("created_at", &R::created_at, kOmitEmpty)};
  }
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct Result {
  // Allowed in the v2 server selector result alone.
  std::optional<StorageCapacity> storage_capacity;
  // Allowed for an active repository under v2 or v3. It is one of the volatile members that a
  // batch version ignores.
  std::optional<StorageWrite> storage_write;
  // Under v3 a repository that is not deleted has this or a non-blank ownership_detail, but not
  // both; elsewhere the two must be empty.
  std::optional<Snapshot> path_ownership;
  std::string ownership_detail;
  // This and the display name belong to the server selector result and must be empty in a
  // repository result.
  std::string server_id;
  std::string server_display_name;
  // Empty under v1 and in the server selector result.
  std::string repository_state;  // "active" or "deleted"
  std::string schema;
  // Empty marks the server selector, which exists under v2; v2 and v3 repository results need a
  // UUID here.
  std::string repo_id;
  // Absent (null) when none were found; an empty list in deleted and
  // server selector results.
  std::optional<std::vector<Reservation>> reservations;
  bool stale = false;
  bool unknown = false;
  // Zero, with an empty generation, in unknown, deleted and server selector results; set together
  // with generation in fresh and stale ones.
  base::Time as_of;
  std::string generation;
  std::string detail;
  // Must be above zero, with view_generated_at set, in deleted and server selector results;
  // ParseResult does not check it elsewhere.
  std::int64_t view_generation = 0;
  std::optional<base::Time> view_generated_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = Result;
    // A new field needs an entry here too. Without one it is not encoded, and strict decoding
    // refuses its name.
    return std::tuple{Member("storage_capacity", &R::storage_capacity, kOmitEmpty),
                      Member("storage_write", &R::storage_write, kOmitEmpty),
                      Member("path_ownership", &R::path_ownership, kOmitEmpty),
                      Member("ownership_detail", &R::ownership_detail, kOmitEmpty),
                      Member("server_id", &R::server_id, kOmitEmpty),
                      Member("server_display_name", &R::server_display_name, kOmitEmpty),
                      Member("repository_state", &R::repository_state, kOmitEmpty),
                      Member("schema", &R::schema),
                      Member("repo_id", &R::repo_id),
                      Member("reservations", &R::reservations),
                      Member("stale", &R::stale),
                      Member("unknown", &R::unknown),
                      Member("as_of", &R::as_of),
                      Member("generation", &R::generation, kOmitEmpty),
                      Member("detail", &R::detail, kOmitEmpty),
                      Member("view_generation", &R::view_generation, kOmitEmpty),
                      Member("view_generated_at", &R::view_generated_at, kOmitEmpty)};
  }
  // Compares the volatile members as well, so two results with the same batch version can still
  // differ.
  friend bool operator==(const Result&, const Result&) = default;
};

// The result's storage write member against its selector and observation.
[[nodiscard]] base::Error validateStorageWrite(const Result& result);

// Reservation paths, owner realms and the path ownership snapshot.
[[nodiscard]] base::Error validateOwnership(const Result& result);

// A repository-relative path in clean form that cannot leave the tree.
bool validRelativePath(std::string_view path);

// One strict JSON value, then every result rule.
base::Result<Result> ParseResult(std::string_view bytes);

}  // namespace torvex::reservation::v1
