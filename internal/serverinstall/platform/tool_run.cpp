#include "internal/serverinstall/platform/tool_run.hpp"

#include <utility>

#include "base/command.hpp"
#include "base/strings.hpp"

namespace torvex::serverinstall::platform {

ToolRun RunTool(const base::Context& ctx, const std::string& path, std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.stdout_to = base::Output::Capture(kToolOutput);
  cmd.stderr_to = base::Output::Capture(kToolOutput);
  base::Result<base::CommandResult> res = cmd.run(ctx);
  if (!res) return {res.error(), ""};
  std::string out = res->stdout_data + res->stderr_data;
  return {res->error(), std::string(base::TrimSpace(out))};
}

}  // namespace torvex::serverinstall::platform
