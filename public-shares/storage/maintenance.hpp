// The periodic maintenance of a root: one pass at once and then one per
// interval, each recorded in the root's status file ("running", then
// "checked" or "failed"; "stopped" once the loop ends).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "public-shares/storage/maintenance_status.hpp"
#include "public-shares/storage/sweep_result.hpp"

namespace torvex::publicshares::storage {

inline constexpr base::Duration kDefaultCleanupInterval = std::chrono::minutes(5);
// The longest a pass's sweep may run.
inline constexpr base::Duration kMaxSweepTime = std::chrono::seconds(60);
// The longest error text a status file keeps.
inline constexpr std::size_t kStatusErrorLimit = 2048;

// The `cleanup_interval` setting: empty gives 5 minutes; otherwise a
// duration from 1s to 1h inclusive, else "cleanup_interval must be between
// 1s and 1h".
base::Result<base::Duration> CleanupInterval(std::string_view setting);

class Maintenance {
 public:
  using SweepFunc = std::function<SweepOutcome(const base::Context& ctx, base::Time now)>;

  std::string Root;            // absolute; the status file lies there
  base::Duration Interval{};   // between passes; 5 minutes when below 1 ns
  SweepFunc Sweep;             // the user's sweep of Root
  std::function<void(const base::Error&)> Report;  // optional: every failure
  base::Clock clock;
  base::RandomSource random = base::RandomBytes;

  // One pass: "running", the sweep (at most Interval and at most 60 s), the
  // removal of leftover status temporaries, then "checked" or "failed".
  // Without the first status write nothing is swept.
  base::Error Pass(const base::Context& ctx, base::Time now);

  // Passes until the context ends, then the status "stopped".
  void Run(const base::Context& ctx);

  // Run on a thread of its own; the returned function cancels it and
  // returns once "stopped" is written. It must be called before the
  // Maintenance goes away.
  std::function<void()> Start(const base::Context& ctx);

 private:
  // Both need mu held.
  base::Error save(const MaintenanceStatus& status);
  SweepOutcome sweepStatusTemps(const base::Context& ctx);

  std::mutex mu;  // held for each whole pass and each status write
  base::Time lastSuccess;
};

}  // namespace torvex::publicshares::storage
