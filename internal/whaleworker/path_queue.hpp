// One generation at a time per logical path: a record per path naming the
// holder and the generations waiting behind it, all under one lock file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::whaleworker {

inline constexpr std::string_view kQueueLock = ".queue.lock";

struct QueueRecord {
  std::string Schema;
  std::string LogicalRepoID;
  std::string LogicalPath;
  std::string Holder;
  std::vector<std::string> Waiting;
  // When the holder took the path; an abandoned holder is judged from here
  // as well as from its own last save.
  std::string HolderSince;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = QueueRecord;
    return std::tuple{Member("schema", &R::Schema),
                      Member("logical_repo_id", &R::LogicalRepoID),
                      Member("logical_path", &R::LogicalPath),
                      Member("holder", &R::Holder),
                      Member("waiting", &R::Waiting),
                      Member("holder_since", &R::HolderSince, kOmitEmpty)};
  }
};

struct PathQueue {
  std::string Root;                 // absolute
  std::function<base::Time()> Now;  // unset: the system clock

  // 0 when the identity's generation holds its path, else its place (from 1)
  // among the waiters; a newcomer is appended.
  base::Result<std::int64_t> Claim(const vadir::v1::Identity& identity) const;
  // The holder gives the path to the first waiter, or frees it.
  base::Error Release(const vadir::v1::Identity& identity) const;
  // Takes the generation out of the queue whether it holds the path or waits.
  base::Error Withdraw(const vadir::v1::Identity& identity) const;
  // The path's record, nullopt when nobody holds it.
  base::Result<std::optional<QueueRecord>> Peek(const vadir::v1::Identity& identity) const;

  // The record file of the identity's path.
  [[nodiscard]] std::string RecordPath(const vadir::v1::Identity& identity) const;
};

}  // namespace torvex::whaleworker
