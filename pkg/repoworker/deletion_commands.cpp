/*
 * Runs a deletion command under a free-space guard and reduces whatever stopped it to one error.
 * runDeletionCommand checks the space, starts a monitor thread and blocks in the command. The
 * monitor, and a deletionDumpWriter given the same deletionCause, report failures there; it keeps
 * the first and cancels the command's context. That deletionCause is local to the run, so a stream
 * set up with its address must not use it afterwards.
 */
#include "pkg/repoworker/deletion_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <thread>

#include "pkg/repoworker/capacity.hpp"

namespace torvex::repoworker {

const base::Error errDeletionCapacity = base::Error::New("repository deletion capacity guard");

namespace {

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();
constexpr std::chrono::milliseconds kMonitorTick{250};
constexpr std::chrono::seconds kWaitDelay{2};

}  // namespace

base::Error checkDeletionSpace(const base::Context& ctx, const std::string& root,
                               std::int64_t extra) {
  base::Result<SpaceCheck> measured = FilesystemCapacity(root).Check(ctx, 0);
  if (!measured) {
    return base::Error::Wrapping(errDeletionCapacity,
                                 fmt::format("{}: measure {}: {}", errDeletionCapacity.text(),
                                             root, measured.error().text()));
  }
  // A 1 MiB chunk needs 1048576 + 268435456 = 269484032 bytes; a sum past the 64-bit range becomes
  // the maximum instead of wrapping negative and passing.
  const std::int64_t required =
      extra > 0 && extra > kMaxBytes - kDeletionFloorBytes ? kMaxBytes : extra + kDeletionFloorBytes;
  if (measured->available >= required) return {};
  return base::Error::Wrapping(
      errDeletionCapacity, fmt::format("{}: {}: available={} required={}",
                                       errDeletionCapacity.text(), root, measured->available,
                                       required));
}

void deletionCause::fail(const base::Error& cause) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cause_) cause_ = cause;
  }
  // Cancelled after the cause is stored and outside the lock, so whoever sees the cancellation can
  // already read its reason.
  cancel_();
}

base::Error deletionCause::cause() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cause_;
}

base::Error runDeletionCommand(const base::Context& ctx, const std::string& root,
                               const deletionSpaceCheck& check, const std::string& name,
                               const deletionCommandSetup& setup,
                               const std::vector<std::string>& args) {
  if (base::Error err = check(ctx, root, 0)) return err;
  std::pair<base::Context, base::CancelFunc> derived = base::WithCancel(ctx);
  const base::Context run_ctx = derived.first;
  const base::CancelFunc cancel = derived.second;
  deletionCause cause(cancel);

  base::Command cmd;
  cmd.path = name;
  cmd.args = args;
  cmd.dir = root;
  cmd.env = base::CurrentEnvironment();
  // svnadmin freeze runs the dump as its child: only the group reaches both.
  cmd.own_process_group = true;
  cmd.kill_grace = base::Duration::zero();
  cmd.wait_delay = kWaitDelay;
  // Runs after the defaults above, so it can replace them.
  if (setup) setup(cmd, run_ctx, cause);

  // A child context of its own: stopping the monitor must not end run_ctx, or a finished command
  // would be reported as cancelled.
  std::pair<base::Context, base::CancelFunc> monitored = base::WithCancel(run_ctx);
  const base::CancelFunc stop_monitor = monitored.second;
  std::jthread monitor([&, monitor_ctx = monitored.first] {
    while (!monitor_ctx.wait_for(kMonitorTick)) {
      if (base::Error err = check(run_ctx, root, 0)) {
        cause.fail(err);
        return;
      }
    }
  });
  base::Result<base::CommandResult> ran = cmd.run(run_ctx);
  stop_monitor();
  // Joined before the cause is read, so a check still in progress is counted.
  monitor.join();

  base::Error result;
  // The cause comes first because a killed command reports only its death, not why it was killed.
  if (base::Error first = cause.cause()) {
    result = first;
  } else if (base::Error ended = run_ctx.err()) {
    result = ended;  // the caller's cancellation or deadline
  } else if (!ran) {
    result = ran.error();
  } else {
    result = ran->error();
  }
  // Only after run_ctx.err() was read, which would otherwise report this very call.
  cancel();
  return result;
}

// Writing 2.5 MiB takes three rounds of 1, 1 and 0.5 MiB, each with its own check.
std::pair<std::size_t, base::Error> deletionDumpWriter::Write(std::string_view bytes) const {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (base::Error err = ctx.err()) return {written, err};
    const std::string_view chunk =
        bytes.substr(written, std::min(kDeletionDumpChunk, bytes.size() - written));
    if (base::Error err = check(ctx, root, static_cast<std::int64_t>(chunk.size()))) {
      if (cancel) cancel->fail(err);
      return {written, err};
    }
    base::Result<std::size_t> n = out(chunk);
    if (n) written += *n;
    base::Error err = n ? base::Error{} : n.error();
    // Without this a destination that accepts fewer bytes would go unreported to the command.
    if (!err && *n < chunk.size()) err = base::Error::New("short write");
    if (err) {
      if (cancel) cancel->fail(err);
      return {written, err};
    }
  }
  return {written, {}};
}

base::Result<std::size_t> deletionContextReader::Read(char* buffer, std::size_t size) const {
  if (base::Error err = ctx.err()) return base::Fail(err);
  return in(buffer, size);
}

}  // namespace torvex::repoworker
