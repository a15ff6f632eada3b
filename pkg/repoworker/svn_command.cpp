#include "pkg/repoworker/svn_command.hpp"

#include <chrono>
#include <cstddef>

#include "base/command.hpp"

namespace torvex::repoworker {

namespace {

// svn's answers here are status lines and messages; a runaway output is cut.
constexpr std::size_t kOutputCap = 1 << 20;
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr auto kWaitDelay = std::chrono::seconds(5);

std::vector<std::string> SvnEnvironment() {
  // UTF-8 so that svn can convert record paths and commit messages.
  return base::WithLocale(base::CurrentEnvironment(), "C.UTF-8");
}

}  // namespace

SvnOutcome RunSvn(const base::Context& ctx, const std::string& svn,
                  const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = svn;
  cmd.args = args;
  cmd.env = SvnEnvironment();
  cmd.stdout_to = base::Output::Capture(kOutputCap);
  cmd.stderr_to = base::Output::Capture(kOutputCap);
  cmd.own_process_group = true;
  cmd.kill_grace = kKillGrace;
  cmd.wait_delay = kWaitDelay;
  base::Result<base::CommandResult> result = cmd.run(ctx);
  if (!result) return {result.error(), ""};
  std::string output = result->stdout_data + result->stderr_data;
  // A child killed because the context ended reports the context's error,
  // so that callers can tell a time-out from a failing command.
  if (!result->state.context_error.ok()) return {result->state.context_error, std::move(output)};
  return {result->error(), std::move(output)};
}

}  // namespace torvex::repoworker
