// Shared fixtures of the package's tests.
#pragma once

#include <string>

#include "base/json.hpp"
#include "pkg/reservation/v1/result.hpp"

namespace torvex::reservation::v1::testing {

inline constexpr const char* kRepo = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kRealm = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Differs from kRealm so that the fixture's snapshot can hold entries of two owners.
inline constexpr const char* kOtherRealm = "16fd2706-8baf-433b-82eb-8c7fada847da";

// A fresh v3 result of an active repository with one lock and a snapshot.
inline Result ActiveV3() {
  Result r;
  r.schema = "torvex.reservation/v3";
  r.repo_id = kRepo;
  r.repository_state = "active";
  r.reservations = std::vector<Reservation>{
      Reservation{kRealm, "docs/plan.txt", "opaquelocktoken:1", "client-1", "", ""}};
  // The snapshot is at revision 4 and its entries were created at revisions 1 and 4, so the second
  // sits exactly on the upper bound. The object ids are 64 hexadecimal digits, and the paths
  // differ because duplicates are refused.
  r.path_ownership = Snapshot{"a5b1b0e2-5f27-4f0c-9a86-2d0b8d1c6b11", 4,
                              {SnapshotEntry{"docs", std::string(64, 'a'), 1, "alice", "dir",
                                             kRealm},
                               SnapshotEntry{"docs/plan.txt", std::string(64, 'b'), 4, "bob",
                                             "file", kOtherRealm}}};
  r.as_of = base::Time::FromUnix(1700000000);
  r.generation = "12";
  r.view_generation = 3;
  r.view_generated_at = base::Time::FromUnix(1700000000);
  return r;
}

// A failed encoding gives an empty text and no error, so the failure only shows in the calling
// test, when it parses or compares the text.
inline std::string Encode(const Result& r) {
  base::Result<std::string> text = base::json::EncodeCompact(r);
  return text ? *text : std::string();
}

}  // namespace torvex::reservation::v1::testing
