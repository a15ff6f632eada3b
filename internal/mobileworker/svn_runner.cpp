/*
 * Runs svn and svnlook as child processes and turns their failures into one readable error.
 * runStream does the work: it resolves the tool, builds the command, hands down the lock stored by
 * inheritOperationLock and waits for the end; output is the same call with a collecting sink.
 * Standard error serves both the message and the test for a full disk.
 */
#include "internal/mobileworker/svn_runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <limits>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/mobileworker/errors.hpp"

namespace torvex::mobileworker {
namespace {

// The full-disk test reads the captured standard error, so a cap could cut off the line it looks
// for.
constexpr std::size_t kUncapped = std::numeric_limits<std::size_t>::max();

bool IsSvn(std::string_view tool) {
  const std::size_t slash = tool.rfind('/');
  // Only the last path component counts, in either case: "/opt/SVN.EXE" is svn, "/usr/bin/svnlook"
  // is not.
  const std::string base =
      base::ToLowerASCII(slash == std::string_view::npos ? tool : tool.substr(slash + 1));
  return base == "svn" || base == "svn.exe";
}

}  // namespace

base::Context inheritOperationLock(const base::Context& ctx, std::shared_ptr<const base::Fd> lock) {
  return ctx.with_value<operationLockKey>(std::move(lock));
}

base::Result<std::string> resolveTool(std::string_view tool) {
  if (base::IsAbsolute(tool)) return std::string(tool);
  const char* path = std::getenv("PATH");
  return base::LookPath(tool, path == nullptr ? "" : path);
}

std::vector<std::string> svnProcessEnvironment() {
  return base::WithLocale(base::CurrentEnvironment(), "C.UTF-8");
}

base::Error runStream(const base::Context& ctx, const base::ByteSink& out, std::string_view tool,
                      std::vector<std::string> args) {
  // Inserted before anything can fail, so error messages show the arguments as run.
  if (IsSvn(tool)) args.insert(args.begin(), "--non-interactive");
  std::string shown(tool);
  std::string stderr_text;
  base::Error failure;
  base::Result<std::string> path = resolveTool(tool);
  if (!path) {
    failure = path.error();
  } else {
    shown = *path;
    base::Command cmd;
    cmd.path = *path;
    cmd.args = args;
    cmd.env = svnProcessEnvironment();
    cmd.stdout_to = base::Output::Stream(out);
    cmd.stderr_to = base::Output::Capture(kUncapped);
    // Its own group, so that a cancel reaches the hooks a commit runs.
    cmd.own_process_group = true;
    // Only the descriptor's number goes into cmd and this pointer ends with the block, so ctx has
    // to keep the lock open until run returns.
    if (std::shared_ptr<const base::Fd> lock = ctx.value<operationLockKey>();
        lock && lock->valid()) {
      cmd.extra_fds.push_back({3, lock->get()});
    }
    base::Result<base::CommandResult> result = cmd.run(ctx);
    if (!result) {
      failure = result.error();
    } else {
      stderr_text = std::move(result->stderr_data);
      // The context's error comes first, so a run stopped by a deadline is reported as that and
      // not as the child's exit state.
      failure = result->state.context_error ? result->state.context_error : result->error();
    }
  }
  if (!failure) return {};
  base::Error detailed =
      base::Error::Wrapping(failure, fmt::format("{} {}", shown, fmt::join(args, " ")) + ": " +
                                         failure.text() + ": " + base::StderrTail(stderr_text));
  // Here the storage error becomes the wrapped one, and the detailed failure lives on only in the
  // text.
  if (svnStorageFull(stderr_text)) {
    return base::Error::Wrapping(ErrStorageFull, ErrStorageFull.text() + ": " + detailed.text());
  }
  return detailed;
}

base::Result<std::string> output(const base::Context& ctx, std::string_view tool,
                                 std::vector<std::string> args) {
  std::string collected;
  base::Error err = runStream(
      ctx,
      [&collected](std::string_view bytes) {
        collected.append(bytes);
        return base::Error();
      },
      tool, std::move(args));
  // Whatever was collected before a failure is dropped.
  if (err) return base::Fail(err);
  return collected;
}

}  // namespace torvex::mobileworker
