/*
 * Runs external dump tools and turns a failed run into one base::Error that carries the tool's
 * name and its stderr text. Small outputs collect in a dumpOutput, which drops what lies beyond
 * its cap; large streams pass through a dumpStreamWriter into a new file, and that writer cancels
 * the run when the byte limit or a write error stops it. runToFile owns the destination from
 * exclusive creation to fsync and close, and removes it when anything in between fails.
 * dumpSmallOutput builds on runDumpTool, and toolVersion on dumpSmallOutput.
 */
#include "pkg/repoworker/dump_tools.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::repoworker {

const base::Error errDumpStreamLimit =
    base::Error::New("LOAD_REPOSITORY_DUMP: dump stream exceeds byte limit");

namespace {

constexpr auto kStreamWaitDelay = std::chrono::seconds(2);

// Gives "svnadmin" for "/usr/bin/svnadmin", and the whole text when there is no slash.
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The run's error: the start failure, else the exit, context or wait-delay
// error of the result.
base::Error runError(const base::Result<base::CommandResult>& run) {
  if (!run) return run.error();
  return run->error();
}

// "<label>: <run error>: <stderr>", trimmed as a whole so that a silent
// tool leaves no dangling separator.
base::Error toolFailure(std::string_view label, const base::Error& cause,
                        const dumpOutput& stderr_out) {
  const std::string text = fmt::format("{}: {}: {}", label, cause.text(), stderr_out.String());
  return base::Error::Wrapping(cause, std::string(base::TrimSpace(text)));
}

base::Command toolCommand(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = tool;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  return cmd;
}

}  // namespace

// Both branches keep buffer_ at or below the limit, so the subtraction for room cannot wrap. With
// 65530 bytes kept and 10 arriving, room is 6: six bytes are appended and truncated_ is set.
// Dropped bytes still report success.
base::Error dumpOutput::Write(std::string_view bytes) {
  const std::size_t room = kDumpOutputLimit - buffer_.size();
  if (bytes.size() <= room) {
    buffer_.append(bytes);
  } else {
    buffer_.append(bytes.substr(0, room));
    truncated_ = true;
  }
  return {};
}

std::string dumpOutput::String() const {
  return truncated_ ? buffer_ + " [truncated]" : buffer_;
}

// Cuts the chunk to what remains, writes that part, and only then reports the limit. With 1000
// remaining and 1001 bytes given, 1000 reach dst and errDumpStreamLimit is returned; exactly 1000
// succeed and leave 0, after which one more byte fails.
base::Result<std::size_t> dumpStreamWriter::Write(std::string_view bytes) {
  if (err) return base::Fail(err);
  bool cut = false;
  if (remaining >= 0 && static_cast<std::int64_t>(bytes.size()) > remaining) {
    bytes = bytes.substr(0, static_cast<std::size_t>(remaining));
    cut = true;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(dst, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      err = base::SystemError("write", errno);
      break;
    }
    // Treated as an error because retrying a write that makes no progress could loop without end.
    if (n == 0) {
      err = base::SystemError("write", EIO);  // a short write without a reason
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (remaining >= 0) remaining -= static_cast<std::int64_t>(written);
  // A real write error wins over the limit error, since it came first and says more about the
  // cause.
  if (!err && cut) err = errDumpStreamLimit;
  if (err) {
    // err is set before the cancel, so runToFile finds the true cause once the cancelled run
    // returns.
    if (cancel) cancel();
    return base::Fail(err);
  }
  return written;
}

base::Error runDumpTool(const base::Context& ctx, std::optional<int> stdin_fd,
                        const base::ByteSink& out, const std::string& tool,
                        const std::vector<std::string>& args) {
  dumpOutput stderr_out;
  base::Command cmd = toolCommand(tool, args);
  if (stdin_fd) cmd.stdin_from = base::Input::FromFd(*stdin_fd);
  if (out) cmd.stdout_to = base::Output::Stream(out);
  cmd.stderr_to = base::Output::Stream([&](std::string_view b) { return stderr_out.Write(b); });
  base::Result<base::CommandResult> run = cmd.run(ctx);
  if (base::Error err = runError(run)) return toolFailure(baseName(tool), err, stderr_out);
  return {};
}

base::Result<std::string> dumpSmallOutput(const base::Context& ctx, const std::string& tool,
                                          const std::vector<std::string>& args) {
  dumpOutput out;
  if (base::Error err = runDumpTool(
          ctx, std::nullopt, [&](std::string_view b) { return out.Write(b); }, tool, args)) {
    return base::Fail(err);
  }
  // The sink accepts everything, so an oversized output shows only after the tool has ended; it is
  // refused here rather than handed on cut short.
  if (out.truncated()) {
    return base::Fail(base::Error::New("dump tool metadata output exceeds 64 KiB"));
  }
  return out.Bytes();
}

std::string toolVersion(const base::Context& ctx, const std::string& tool) {
  base::Result<std::string> out = dumpSmallOutput(ctx, tool, {"--version"});
  if (!out) return {};
  // Trimming comes before the search for the newline, so leading blank lines do not yield an empty
  // version. Without a newline, find gives npos and substr takes the whole text.
  std::string_view text = base::TrimSpace(*out);
  return std::string(text.substr(0, text.find('\n')));
}

base::Error runToFile(const base::Context& ctx, const std::string& dest,
                      const std::optional<std::string>& source, std::int64_t limit,
                      const std::string& tool, const std::vector<std::string>& args) {
  // O_EXCL makes an existing dest fail here, before the cleanup below is in reach, so a file this
  // call did not create is not unlinked.
  base::Result<base::Fd> file =
      base::OpenFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return file.error();

  base::Error result = [&]() -> base::Error {
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    // Cancels the derived context on each way out of the lambda, including the early return for a
    // source that cannot be opened.
    struct cancelOnExit {
      base::CancelFunc& f;
      ~cancelOnExit() { f(); }
    } guard{cancel};

    // Declared outside the if so that the descriptor stays open until the run has ended.
    std::optional<base::Fd> input;
    if (source) {
      base::Result<base::Fd> in = base::OpenFile(*source, O_RDONLY);
      if (!in) return in.error();
      input.emplace(std::move(*in));
    }
    dumpStreamWriter writer{file->get(), limit, cancel, {}};
    dumpOutput stderr_out;
    base::Command cmd = toolCommand(tool, args);
    cmd.wait_delay = kStreamWaitDelay;
    if (input) cmd.stdin_from = base::Input::FromFd(input->get());
    cmd.stdout_to = base::Output::Stream([&](std::string_view b) -> base::Error {
      base::Result<std::size_t> n = writer.Write(b);
      return n ? base::Error() : n.error();
    });
    cmd.stderr_to = base::Output::Stream([&](std::string_view b) { return stderr_out.Write(b); });
    base::Result<base::CommandResult> run = cmd.run(run_ctx);
    // Checked before the run's own error: a cancelled tool also reports a failure, which would
    // otherwise hide the limit or write error behind it.
    if (writer.err) return writer.err;
    if (base::Error err = runError(run)) {
      return toolFailure(fmt::format("{} {}", baseName(tool), fmt::join(args, " ")), err,
                         stderr_out);
    }
    // Success is reported only after the data has been flushed and the close has succeeded; an
    // error from either removes dest below.
    if (::fsync(file->get()) != 0) return base::SystemError("fsync " + dest, errno);
    return file->close();
  }();

  if (!result) return {};
  (void)file->close();
  // A dest that is already gone counts as removed. If the removal fails otherwise, both errors are
  // joined so the first cause is not lost.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Join(
        {result, base::Wrapf(base::SystemError("remove " + dest, errno),
                             "remove incomplete dump: {}")});
  }
  return result;
}

base::Result<bool> sameVolume(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) {
    return base::Fail(base::SystemError("stat " + a, errno));
  }
  if (::stat(b.c_str(), &sb) != 0) {
    return base::Fail(base::SystemError("stat " + b, errno));
  }
  return sa.st_dev == sb.st_dev;
}

}  // namespace torvex::repoworker
