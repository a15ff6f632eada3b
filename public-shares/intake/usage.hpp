// The quarantine budget: what each upload directory holds and reserves,
// counted from the tree itself at every reservation.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/confined_dir.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::intake {

// The RESERVED record of a receiving upload: compact JSON, no final newline.
struct Reservation {
  std::string ChannelID;
  std::int64_t Bytes = 0;
  base::Time At;

  static auto json_members() {
    using base::json::Member;
    using R = Reservation;
    return std::tuple{Member("channel_id", &R::ChannelID), Member("bytes", &R::Bytes),
                      Member("at", &R::At)};
  }
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct JobUsage {
  std::string ChannelID;
  std::int64_t Bytes = 0;
};

struct Usage {
  std::int64_t ChannelUploads = 0;  // upload directories of the asked channel
  std::int64_t TotalBytes = 0;      // everything counted, reservations included
};

// What the upload directory `upload_id` below `root` counts for: a receiving
// one by its reservation (or its bytes when larger), a finished one by its
// record. Anything inconsistent: ErrBudgetState.
[[nodiscard]] base::Result<JobUsage> jobUsage(const base::ConfinedDir& root,
                                              const std::string& upload_id);

// The usage of the whole quarantine, counting `channel_id`'s directories.
// Any entry of the root but the lock files and upload directories:
// ErrBudgetState.
[[nodiscard]] base::Result<Usage> usage(const base::ConfinedDir& root, const std::string& channel_id);

}  // namespace torvex::publicshares::intake
