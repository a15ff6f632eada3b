/*
 * Runs the sweep of a storage root at intervals and records each stage in a status file. Start
 * puts Run on a thread, Run calls Pass at once and then per tick, and Pass writes its status
 * through save before and after the sweep. The mutex is held for a whole pass, which also guards
 * lastSuccess, the time carried from one status to the next. Failures go to Report and do not end
 * the loop.
 */
#include "public-shares/storage/maintenance.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "base/confined_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::storage {

namespace {

const base::Error ErrCleanupInterval =
    base::Error::New("cleanup_interval must be between 1s and 1h");

// A zero or negative interval must not reach Run: its tick would never move past the present and
// the catch-up loop would spin forever.
base::Duration TickInterval(base::Duration interval) {
  return interval < base::Duration(1) ? kDefaultCleanupInterval : interval;
}

}  // namespace

base::Result<base::Duration> CleanupInterval(std::string_view setting) {
  if (setting.empty()) return kDefaultCleanupInterval;
  base::Result<base::Duration> interval = base::ParseDuration(setting);
  if (!interval || *interval < std::chrono::seconds(1) || *interval > std::chrono::hours(1)) {
    return base::Fail(ErrCleanupInterval);
  }
  return *interval;
}

// Writes a temporary in Root, syncs it and renames it over the status file, so a reader finds
// either the old status or the whole new one.
base::Error Maintenance::save(const MaintenanceStatus& status) {
  base::Result<std::string> line = base::json::EncodeCompact(status);
  if (!line) return line.error();
  *line += '\n';
  // The line is decoded again before the disk is touched, so a status that readers would reject
  // never replaces a good one.
  if (base::Error err = DecodeMaintenanceStatus(*line).second) return err.wrap("maintenance status");

  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(Root);
  if (!dir) return dir.error();
  base::Result<TempFile> temp = CreateTemp(*dir, kMaintenanceStatusPrefix, random);
  if (!temp) return temp.error();
  std::vector<base::Error> errors;
  // Errors are collected so that the file is closed even after a failed write; the rename happens
  // only if all three steps succeeded.
  errors.push_back(base::WriteAll(temp->file.get(), *line));
  if (::fsync(temp->file.get()) != 0) errors.push_back(base::SystemError("fsync " + temp->name, errno));
  errors.push_back(temp->file.close());
  base::Error err = base::Error::Join(errors);
  if (!err) err = dir->rename(temp->name, kMaintenanceStatusFile);
  if (err) {
    (void)dir->unlink(temp->name);
    return err;
  }
  // The rename is an entry in the directory, so it survives a crash for certain only once the
  // directory is synced too.
  if (::fsync(dir->fd()) != 0) return base::SystemError("fsync " + Root, errno);
  return {};
}

// Clears temporaries left by a save that was cut off before its rename. Pass calls it under mu, so
// no save of this object has one in use.
SweepOutcome Maintenance::sweepStatusTemps(const base::Context& ctx) {
  return SweepTempFiles(ctx, Root, kMaintenanceStatusPrefix);
}

base::Error Maintenance::Pass(const base::Context& ctx, base::Time now) {
  std::lock_guard lock(mu);
  MaintenanceStatus running;
  running.schema = kMaintenanceSchema;
  running.state = kStateRunning;
  running.started_at = now;
  running.last_success = lastSuccess;
  if (base::Error err = save(running)) return err;

  // A 10 s interval limits the sweep to 10 s, a 5 minute one to 60 s, and an unset one also to 60
  // s.
  const base::Duration limit =
      Interval <= base::Duration::zero() ? kMaxSweepTime : std::min(Interval, kMaxSweepTime);
  auto [sweep_ctx, cancel] = base::WithTimeout(ctx, limit);
  std::vector<base::Error> errors;
  SweepResult total;
  if (Sweep) {
    auto [swept, err] = Sweep(sweep_ctx, now);
    total.Add(swept);
    errors.push_back(err);
  }
  // Read before cancel(), which would itself make the context report an error. It marks the pass
  // failed when time ran out even if Sweep returned no error.
  errors.push_back(sweep_ctx.err());
  auto [temps, temps_err] = sweepStatusTemps(sweep_ctx);
  total.Add(temps);
  errors.push_back(temps_err);
  cancel();
  const base::Error pass_err = base::Error::Join(errors);

  MaintenanceStatus done;
  // Copies the totals into the SweepResult base of the status and leaves its other fields alone.
  static_cast<SweepResult&>(done) = total;
  done.schema = kMaintenanceSchema;
  done.started_at = now;
  done.finished_at = clock.now();
  if (pass_err) {
    done.state = kStateFailed;
    done.last_success = lastSuccess;
    done.error = pass_err.text().substr(0, kStatusErrorLimit);
  } else {
    done.state = kStateChecked;
    done.last_success = done.finished_at;
  }
  if (base::Error err = save(done)) return base::Error::Join({pass_err, err});
  // Reached only when the final status was written, so lastSuccess never names a pass whose
  // "checked" record was not saved.
  if (!pass_err) lastSuccess = done.finished_at;
  return pass_err;
}

void Maintenance::Run(const base::Context& ctx) {
  auto report = [this](const base::Error& err) {
    if (err && Report) Report(err);
  };
  const base::Duration interval = TickInterval(Interval);
  report(Pass(ctx, clock.now()));
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.wait_for(next - std::chrono::steady_clock::now())) {
    report(Pass(ctx, clock.now()));
    // Ticks missed during a long pass are not made up.
    const auto steady_now = std::chrono::steady_clock::now();
    // With a 1 s interval, a pass begun at tick 1 and ended at 3.5 s moves next over 2 and 3 to 4,
    // which keeps the original rhythm.
    do {
      next += interval;
    } while (next <= steady_now);
  }
  std::lock_guard lock(mu);
  MaintenanceStatus stopped;
  stopped.schema = kMaintenanceSchema;
  stopped.state = kStateStopped;
  stopped.last_success = lastSuccess;
  report(save(stopped));
}

std::function<void()> Maintenance::Start(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // std::function needs a copyable target and a jthread can only be moved, hence the shared
  // pointer.
  auto thread = std::make_shared<std::jthread>([this, run_ctx = run_ctx] { Run(run_ctx); });
  return [cancel = cancel, thread] {
    cancel();
    // A second call finds the thread already joined and does nothing more.
    if (thread->joinable()) thread->join();
  };
}

}  // namespace torvex::publicshares::storage
