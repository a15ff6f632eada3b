/*
 * Tests maintenance passes through the status file they leave behind, with sweeps replaced by
 * lambdas that succeed, fail or wait. Single passes show the order of a pass: a running record is
 * written, the sweep runs under a time limit, and a checked or failed record replaces the first.
 * Further tests run the loop until it is stopped and kill a real child process in the middle of
 * its sweep. That last one ties passes, ownership and the status check together, as the next owner
 * has to recover from what the killed one left.
 */
#include "public-shares/storage/maintenance.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/files_testing.hpp"
#include "public-shares/storage/owner.hpp"
#include "public-shares/storage/testing.hpp"

namespace torvex::publicshares::storage {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct IntervalCase {
  std::string setting;
  std::optional<base::Duration> want;  // nullopt: refused
};

// Both bounds are inclusive, so 1s and 1h pass, while 999ms and one nanosecond over an hour fail.
// An empty setting means the default of five minutes, but an explicit "0" is refused.
TEST(CleanupIntervalTest, BoundsAndDefault) {
  const IntervalCase cases[] = {
      {"", minutes(5)},
      {"1s", seconds(1)},
      {"1h", hours(1)},
      {"90s", seconds(90)},
      {"0.5h", minutes(30)},
      {"999ms", std::nullopt},
      {"1h0m0.000000001s", std::nullopt},
      {"-5m", std::nullopt},
      {"0", std::nullopt},
      {" 5m", std::nullopt},  // not trimmed
      {"5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.setting);
    base::Result<base::Duration> got = CleanupInterval(c.setting);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "cleanup_interval must be between 1s and 1h");
    }
  }
  EXPECT_EQ(*CleanupInterval("1000ms"), milliseconds(1000));
}

// The decoding error is dropped here, so an unreadable record shows up as a mismatch in the fields
// a test compares.
MaintenanceStatus ReadStatus(const testing::TempRoot& root) {
  return DecodeMaintenanceStatus(base::testing::ReadText(root / ".maintenance-status.json")).first;
}

// A clock that moves one second per reading.
base::Clock Ticking(base::Time start) {
  // The time is held by a shared pointer so that copies of the clock advance the same value. It
  // moves before it is returned, which makes the first reading start plus one second.
  auto next = std::make_shared<base::Time>(start);
  return base::Clock{[next] {
    *next = next->add(seconds(1));
    return *next;
  }};
}

const base::Time kT0 = base::Time::FromUnix(1'800'000'000, 250);

TEST(MaintenancePassTest, StatusMovesThroughRunningToCheckedOrFailed) {
  testing::TempRoot root;
  Maintenance m;
  m.Root = root.path();
  m.Interval = seconds(30);
  m.clock = Ticking(kT0);
  std::string during;
  base::Error sweep_err;
  // The lambda reads the status file while the pass is under way, which is the one moment the
  // running record can be seen. The time it receives is the one given to Pass, not a reading of
  // the clock.
  m.Sweep = [&](const base::Context&, base::Time now) -> SweepOutcome {
    EXPECT_EQ(now, kT0);
    during = base::testing::ReadText(root / ".maintenance-status.json");
    SweepResult r;
    r.Files = 2;
    r.Bytes = 7;
    r.Active = 1;
    return {r, sweep_err};
  };

  ASSERT_TRUE(m.Pass(base::Background(), kT0).ok());
  // Compact JSON and a newline; unset times are written as the zero time.
  EXPECT_EQ(during, fmt::format(R"({{"schema":"torvex.public-storage-maintenance/v1",)"
                                R"("state":"running","started_at":"{}",)"
                                R"("finished_at":"0001-01-01T00:00:00Z",)"
                                R"("last_success":"0001-01-01T00:00:00Z","removed_entries":0,)"
                                R"("removed_files":0,"removed_bytes":0,"active_skipped":0}})"
                                "\n",
                                base::FormatRFC3339(kT0)));
  MaintenanceStatus checked = ReadStatus(root);
  EXPECT_EQ(checked.state, "checked");
  EXPECT_EQ(checked.started_at, kT0);
  // The ticking clock gives kT0 plus one second on its first reading, so the finish is the first
  // thing this pass takes from the clock.
  EXPECT_EQ(checked.finished_at, kT0.add(seconds(1)));
  EXPECT_EQ(checked.last_success, checked.finished_at);
  EXPECT_EQ(checked.Files, 2);
  EXPECT_EQ(checked.Bytes, 7);
  EXPECT_EQ(checked.Active, 1);
  EXPECT_TRUE(checked.error.empty());
  EXPECT_TRUE(CheckMaintenance(root.path(), m.Interval, checked.finished_at).second.ok());

  // Leftover status temporaries are removed and counted; other names stay.
  ASSERT_TRUE(base::testing::WriteText(root / ".maintenance-status-123.tmp", "half"));
  // The x makes the middle part something other than a plain number, which is enough for the
  // cleanup to leave this file in place.
  ASSERT_TRUE(base::testing::WriteText(root / ".maintenance-status-12x.tmp", "other"));
  // The sweep lambda holds sweep_err by reference, so setting it makes the next pass fail with the
  // same lambda. The caller gets all 5000 characters back, while the status file keeps the first
  // 2048.
  sweep_err = base::Error::New(std::string(5000, 'x'));
  base::Error failed = m.Pass(base::Background(), kT0);
  EXPECT_EQ(failed.text(), std::string(5000, 'x'));
  MaintenanceStatus running = DecodeMaintenanceStatus(during).first;
  EXPECT_EQ(running.state, "running");
  // The second pass carries the earlier success into its running record, so the time of the last
  // good pass is not lost if this one never finishes.
  EXPECT_EQ(running.last_success, checked.finished_at);
  MaintenanceStatus status = ReadStatus(root);
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.error, std::string(2048, 'x'));
  EXPECT_EQ(status.last_success, checked.finished_at);
  // The sweep reports 2 files and 7 bytes; the removed leftover adds one file and the 4 bytes of
  // "half", which gives 3 and 11.
  EXPECT_EQ(status.Files, 3);
  EXPECT_EQ(status.Bytes, 11);
  EXPECT_FALSE(std::filesystem::exists(root / ".maintenance-status-123.tmp"));
  EXPECT_TRUE(std::filesystem::exists(root / ".maintenance-status-12x.tmp"));
  // The age is zero here, so it is the failed state, and not staleness, that makes the check
  // refuse.
  EXPECT_EQ(CheckMaintenance(root.path(), m.Interval, status.finished_at).second.text(),
            "storage maintenance failed, running or stale");

  // No temporary of the status writes themselves is left.
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == ".maintenance-status.json" || name == ".maintenance-status-12x.tmp")
        << name;
  }
}

TEST(MaintenancePassTest, SweepIsBoundedByTheInterval) {
  testing::TempRoot root;
  Maintenance m;
  m.Root = root.path();
  // The pass limits its sweep to this interval, so the 20 s wait ends early with a deadline error.
  // The 10 s bound below leaves ample room for a slow machine and still catches a wait that runs
  // to its end.
  m.Interval = std::chrono::milliseconds(50);
  m.Sweep = [](const base::Context& ctx, base::Time) -> SweepOutcome {
    return {{}, ctx.wait_for(seconds(20))};
  };
  const auto start = std::chrono::steady_clock::now();
  base::Error err = m.Pass(base::Background(), kT0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_EQ(ReadStatus(root).state, "failed");
}

TEST(MaintenancePassTest, NoSweepWithoutTheFirstStatusWrite) {
  testing::TempRoot root;
  Maintenance m;
  // The root does not exist, so the running record can't be written. The pass must then return
  // that error without sweeping, or files could be removed with no record of a pass.
  m.Root = root / "missing";
  bool swept = false;
  m.Sweep = [&](const base::Context&, base::Time) -> SweepOutcome {
    swept = true;
    return {};
  };
  base::Error err = m.Pass(base::Background(), kT0);
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  EXPECT_FALSE(swept);
}

TEST(MaintenanceRunTest, PassesUntilStoppedThenWritesStopped) {
  testing::TempRoot root;
  Maintenance m;
  m.Root = root.path();
  m.Interval = std::chrono::milliseconds(20);
  // The sweep counts on the loop's thread while the test polls the count from its own, hence the
  // atomic; the list of reports has a mutex for the same reason.
  std::atomic<int> passes = 0;
  std::mutex reports_mu;
  std::vector<base::Error> reports;
  m.Sweep = [&](const base::Context&, base::Time) -> SweepOutcome {
    int n = ++passes;
    if (n == 2) return {{}, base::Error::New("second pass fails")};
    return {};
  };
  m.Report = [&](const base::Error& err) {
    std::lock_guard lock(reports_mu);
    reports.push_back(err);
  };
  std::function<void()> stop = m.Start(base::Background());
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  // Waiting for four passes shows that the loop goes on after the second one fails. The time limit
  // turns a stuck loop into a test failure instead of a hang.
  while (passes < 4 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The reports are read below without the mutex, which relies on the loop having ended by the
  // time stop returns.
  stop();
  ASSERT_GE(passes, 4) << "the loop did not tick within 10s";
  // The stop may land inside a pass, which then fails with the context's
  // error; that may only be the last report, after the one real failure.
  ASSERT_GE(reports.size(), 1u);
  ASSERT_LE(reports.size(), 2u);
  EXPECT_EQ(reports[0].text(), "second pass fails");
  if (reports.size() == 2) {
    EXPECT_TRUE(reports[1].is(base::ErrCanceled)) << reports[1].text();
  }
  // The stopped record clears the start and finish times and the counters but keeps last_success,
  // so the last good pass can still be read after a shutdown.
  MaintenanceStatus stopped = ReadStatus(root);
  EXPECT_EQ(stopped.state, "stopped");
  EXPECT_TRUE(stopped.started_at.is_zero());
  EXPECT_TRUE(stopped.finished_at.is_zero());
  EXPECT_FALSE(stopped.last_success.is_zero());
  EXPECT_EQ(stopped.Files, 0);
}

// The child half of the crash test: owns the root and hangs in its sweep
// until it is killed. It does nothing unless the parent started it.
TEST(MaintenanceCrashChild, OwnAndHangInSweep) {
  const char* root = std::getenv("TORVEX_STORAGE_CRASH_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by MaintenanceCrashTest only";
  base::Result<Owner> owner = Own(root);
  ASSERT_TRUE(owner) << owner.error().text();
  Maintenance m;
  m.Root = root;
  m.Interval = seconds(30);
  // The marker's name is the root path with a suffix, so it lies beside the root and not in it.
  // Since a pass writes its running record before it sweeps, the marker tells the parent that this
  // record is already on disk.
  m.Sweep = [&](const base::Context& ctx, base::Time) -> SweepOutcome {
    (void)base::testing::WriteText(std::string(root) + ".sweeping", "1");
    return {{}, ctx.wait_for(seconds(30))};
  };
  (void)m.Pass(base::Background(), base::Clock::SystemNow());
}

TEST(MaintenanceCrashTest, OwnerKilledInItsSweepLeavesRunning) {
  testing::TempRoot tmp;
  const std::string root = tmp / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  std::error_code ec;
  // The child is this same test binary, started again with a filter that selects the child test
  // and with the variable that keeps it from being skipped.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  base::Command child;
  child.path = self;
  child.args = {"--gtest_filter=MaintenanceCrashChild.OwnAndHangInSweep"};
  child.env = {"TORVEX_STORAGE_CRASH_ROOT=" + root};
  base::Result<base::Process> process = child.start(ctx);
  ASSERT_TRUE(process) << process.error().text();
  const auto give_up = std::chrono::steady_clock::now() + seconds(20);
  while (!std::filesystem::exists(root + ".sweeping") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The outcome is noted here but asserted after the kill and the wait, so a child that was too
  // slow is still ended and reaped before the test gives up.
  const bool sweeping = std::filesystem::exists(root + ".sweeping");
  ASSERT_TRUE(process->signal(SIGKILL).ok());
  base::Result<base::ProcessState> state = process->wait();
  cancel();
  ASSERT_TRUE(sweeping) << "the child did not reach its sweep within 20s";
  ASSERT_TRUE(state);
  EXPECT_EQ(state->signal, SIGKILL);

  auto [left, err] = CheckMaintenance(root, seconds(30), base::Clock::SystemNow());
  EXPECT_EQ(left.state, "running");
  EXPECT_EQ(err.text(), "storage maintenance failed, running or stale");

  // The kernel drops a flock when its last open descriptor goes away, so the killed owner blocks
  // nobody. The lock file it left is accepted, and the next pass replaces the running record.
  base::Result<Owner> owner = Own(root);
  ASSERT_TRUE(owner) << owner.error().text();
  Maintenance m;
  m.Root = root;
  m.Interval = seconds(30);
  ASSERT_TRUE(m.Pass(base::Background(), base::Clock::SystemNow()).ok());
  auto [after, check] = CheckMaintenance(root, seconds(30), base::Clock::SystemNow());
  EXPECT_TRUE(check.ok()) << check.text();
  EXPECT_EQ(after.state, "checked");
  EXPECT_TRUE(owner->Close().ok());
}

}  // namespace
}  // namespace torvex::publicshares::storage
