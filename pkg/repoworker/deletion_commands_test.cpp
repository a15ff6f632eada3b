/*
 * Checks the pieces a repository deletion runs its commands with: the free-space guard, the runner
 * that asks such a guard while a child process lives, the writer that measures space before each
 * chunk of a dump, and the reader that ends with its context. Runner and writer both report
 * through a deletionCause tied to a context's cancel, so the first failure becomes the result and
 * stops the rest. Guards, sinks and sources are mostly lambdas, so a test decides when one
 * refuses.
 */
#include "pkg/repoworker/deletion_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"

namespace torvex::repoworker {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

class DeletionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("deletion-commands-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

// True once no process of that id is left (a zombie counts as gone).
bool processGone(pid_t pid) {
  // 200 polls of 10 ms give the process about two seconds to go, since a kill takes effect
  // asynchronously and an orphan is reaped by another process.
  for (int i = 0; i < 200; ++i) {
    const std::string stat = base::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may hold a ')' itself, so the last one is searched;
    // in "42 (sh) Z 1" the state letter stands two characters after it.
    const std::size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DeletionCommandTest, SpaceGuardTextsAndSaturation) {
  // With nothing extra only the floor is required, so the file system of the temporary directory
  // must have that much free for this to pass.
  EXPECT_FALSE(checkDeletionSpace(base::Background(), dir_, 0));

  // The required amount is the extra size plus the floor, which here would pass the int64 maximum;
  // it must be pinned to 9223372036854775807 rather than wrap to a negative number.
  base::Error huge =
      checkDeletionSpace(base::Background(), dir_, std::numeric_limits<std::int64_t>::max() - 5);
  ASSERT_TRUE(huge.is(errDeletionCapacity));
  EXPECT_NE(huge.text().find("required=9223372036854775807"), std::string::npos) << huge.text();
  EXPECT_EQ(huge.text().rfind("repository deletion capacity guard: " + dir_ + ": available=", 0),
            0u)
      << huge.text();

  base::Error relative = checkDeletionSpace(base::Background(), "relative", 0);
  ASSERT_TRUE(relative.is(errDeletionCapacity));
  EXPECT_EQ(relative.text(),
            "repository deletion capacity guard: measure relative: capacity root and content size "
            "are invalid");

  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error measured = checkDeletionSpace(ended, dir_, 0);
  EXPECT_TRUE(measured.is(errDeletionCapacity));
  EXPECT_EQ(measured.text(),
            "repository deletion capacity guard: measure " + dir_ + ": context canceled");
}

TEST_F(DeletionCommandTest, FloorIsInclusiveOnAFilesystemOfKnownSize) {
  const std::string mnt = dir_ + "/fs";
  std::filesystem::create_directories(mnt);
  // Mounting needs privileges, so the test is skipped without them. A mount of its own keeps other
  // writers from changing the free space between statfs and the checks.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=300m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct statfs fs {};
  ASSERT_EQ(::statfs(mnt.c_str(), &fs), 0);
  const auto available = static_cast<std::int64_t>(fs.f_bavail * fs.f_bsize);
  // The largest extra size that still leaves the floor: spare + floor equals available and passes,
  // while one byte more requires available + 1 and is refused.
  const std::int64_t spare = available - kDeletionFloorBytes;
  EXPECT_FALSE(checkDeletionSpace(base::Background(), mnt, spare));
  base::Error over = checkDeletionSpace(base::Background(), mnt, spare + 1);
  EXPECT_TRUE(over.is(errDeletionCapacity));
  EXPECT_NE(over.text().find("available=" + std::to_string(available) +
                             " required=" + std::to_string(available + 1)),
            std::string::npos)
      << over.text();
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// A check that passes `passes` times, then fails; calls are counted.
struct ScriptedCheck {
  int passes = 0;
  std::atomic<int> calls{0};
  base::Error refusal = base::Error::Wrapping(errDeletionCapacity, "guard says no");

  // The returned function points back at this object, which must outlive each run that uses it.
  deletionSpaceCheck fn() {
    return [this](const base::Context&, const std::string&, std::int64_t) -> base::Error {
      // fetch_add yields the count before this call: with passes = 5 the calls numbered 0 to 4
      // succeed and the sixth refuses.
      return calls.fetch_add(1) < passes ? base::Error{} : refusal;
    };
  }
};

TEST_F(DeletionCommandTest, GuardFailureKillsTheWholeGroupAndIsTheResult) {
  ScriptedCheck check;
  check.passes = 5;  // before the start, and four ticks
  const std::string pidfile = dir_ + "/grandchild";
  const auto started = std::chrono::steady_clock::now();
  // The shell leaves a sleep in the background, records its pid and waits. Killing the shell alone
  // would leave that sleep running, so its end shows that the signal reached the whole process
  // group.
  base::Error err = runDeletionCommand(
      base::Background(), dir_, check.fn(), "/bin/sh", nullptr,
      {"-c", "sleep 60 & echo $! > " + pidfile + "; wait"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(err, check.refusal) << err.text();
  // Five passes and the one refusal; after it the guard is not asked again.
  EXPECT_EQ(check.calls.load(), 6);
  const std::string pid = base::testing::ReadText(pidfile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(pid))));
}

TEST_F(DeletionCommandTest, OutcomesOfTheRunner) {
  const deletionSpaceCheck always = [](const base::Context&, const std::string&,
                                       std::int64_t) { return base::Error{}; };
  // Refused before the start: nothing runs.
  ScriptedCheck never;
  base::Error refused = runDeletionCommand(base::Background(), dir_, never.fn(), "/bin/sh",
                                           nullptr, {"-c", "touch ran"});
  EXPECT_EQ(refused, never.refusal);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));

  // Runs in root, with the exit status as its result.
  base::Error failed =
      runDeletionCommand(base::Background(), dir_, always, "/bin/sh", nullptr, {"-c", "touch ran; exit 3"});
  EXPECT_EQ(failed.text(), "exit status 3");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/ran"));

  // The caller's deadline ends the run with its own error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  base::Error late = runDeletionCommand(ctx, dir_, always, "/bin/sh", nullptr, {"-c", "sleep 60"});
  cancel();
  EXPECT_TRUE(late.is(base::ErrDeadlineExceeded)) << late.text();

  // The first cause wins over a later one; setup attaches the streams.
  std::string out;
  base::Error first = base::Error::New("first");
  // The sleep keeps the command alive after its output, so it is the cancellation by cause.fail
  // that ends the run early; the callback itself reports no error.
  base::Error second = runDeletionCommand(
      base::Background(), dir_, always, "/bin/sh",
      [&](base::Command& cmd, const base::Context&, deletionCause& cause) {
        cmd.stdout_to = base::Output::Stream([&](std::string_view b) {
          out.append(b);
          cause.fail(first);
          cause.fail(base::Error::New("second"));
          return base::Error{};
        });
      },
      {"-c", "echo hi; sleep 60"});
  EXPECT_EQ(second, first) << second.text();
  EXPECT_EQ(out, "hi\n");
}

TEST(DeletionDumpWriterTest, ChecksEveryChunkBeforeItLands) {
  struct Call {
    std::int64_t extra;
    std::size_t written_before;
  };
  std::vector<Call> calls;
  std::string sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Built on the cancel of ctx, so a failure recorded here also ends the context that the writer
  // looks at.
  deletionCause cause(cancel);
  // Compared with the number of calls including the current one, so it counts from 1 and -1 never
  // matches.
  int refuse_at = -1;
  deletionDumpWriter writer;
  writer.ctx = ctx;
  writer.cancel = &cause;
  writer.root = "/archive";
  writer.check = [&](const base::Context&, const std::string& root, std::int64_t extra) {
    EXPECT_EQ(root, "/archive");
    calls.push_back({extra, sink.size()});
    return static_cast<int>(calls.size()) == refuse_at ? base::Error::New("full") : base::Error{};
  };
  writer.out = [&](std::string_view b) -> base::Result<std::size_t> {
    sink.append(b);
    return b.size();
  };

  // 3.5 MiB splits into three full chunks and a half one, hence four checks, and before chunk i
  // exactly i MiB may have reached the sink.
  const std::string dump(static_cast<std::size_t>(3 * kMiB + kMiB / 2), 'd');
  auto [n, err] = writer.Write(dump);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, dump.size());
  ASSERT_EQ(calls.size(), 4u);
  const std::int64_t want[] = {kMiB, kMiB, kMiB, kMiB / 2};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].extra, want[i]);
    EXPECT_EQ(calls[i].written_before, i * static_cast<std::size_t>(kMiB));
  }
  EXPECT_EQ(writer.Write("").first, 0u);
  EXPECT_EQ(calls.size(), 4u) << "an empty write is not checked";

  // A refusal stops before its chunk and cancels the command with itself.
  calls.clear();
  sink.clear();
  refuse_at = 3;
  auto [partial, refused] = writer.Write(dump);
  EXPECT_EQ(refused.text(), "full");
  EXPECT_EQ(partial, static_cast<std::size_t>(2 * kMiB));
  EXPECT_EQ(sink.size(), static_cast<std::size_t>(2 * kMiB));
  EXPECT_EQ(cause.cause(), refused);
  EXPECT_TRUE(ctx.done());
  // Once the context has ended nothing more is written.
  EXPECT_TRUE(writer.Write("x").second.is(base::ErrCanceled));
}

TEST(DeletionDumpWriterTest, ShortAndFailedWritesCancel) {
  // First a sink that takes 3 of the 4 bytes without an error, then one that fails outright: the
  // writer must turn the first into an error of its own and still return the 3.
  for (bool short_write : {true, false}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    deletionCause cause(cancel);
    deletionDumpWriter writer{ctx, &cause, "/archive",
                              [](const base::Context&, const std::string&, std::int64_t) {
                                return base::Error{};
                              },
                              [&](std::string_view b) -> base::Result<std::size_t> {
                                if (short_write) return b.size() - 1;
                                return base::Fail(base::Error::New("disk gone"));
                              }};
    auto [n, err] = writer.Write("abcd");
    EXPECT_EQ(err.text(), short_write ? "short write" : "disk gone");
    EXPECT_EQ(n, short_write ? 3u : 0u);
    EXPECT_EQ(cause.cause(), err);
  }
}

TEST(DeletionContextReaderTest, StopsOnceTheContextEnded) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int reads = 0;
  // Reports 7 bytes without filling the buffer, as only the count and the number of calls matter.
  // The second Read must not get here, because the context has ended by then.
  deletionContextReader reader{ctx, [&](char*, std::size_t) -> base::Result<std::size_t> {
                                 ++reads;
                                 return 7;
                               }};
  char buf[8];
  EXPECT_EQ(*reader.Read(buf, sizeof buf), 7u);
  cancel();
  base::Result<std::size_t> ended = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(base::ErrCanceled));
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace torvex::repoworker
