// What one sweep of a maintained root did.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/json_record.hpp"

namespace torvex::publicshares::storage {

struct SweepResult {
  std::int64_t Entries = 0;  // whole entries removed (sweeps counting entries)
  std::int64_t Files = 0;    // files removed
  std::int64_t Bytes = 0;    // their sizes before removal
  std::int64_t Active = 0;   // matching files left alone because they are in use

  void Add(const SweepResult& other) {
    Entries += other.Entries;
    Files += other.Files;
    Bytes += other.Bytes;
    Active += other.Active;
  }

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("removed_entries", &SweepResult::Entries),
                      Member("removed_files", &SweepResult::Files),
                      Member("removed_bytes", &SweepResult::Bytes),
                      Member("active_skipped", &SweepResult::Active)};
  }
};

// A sweep's totals with its failures joined: a failing sweep still reports
// what it removed before and after the failure.
using SweepOutcome = std::pair<SweepResult, base::Error>;

}  // namespace torvex::publicshares::storage
