/*
 * Runs one child process with bounded capture of both streams, and searches text for a line. A run
 * passes three checks in order: that it gave a result, that the child succeeded, and that standard
 * output was not cut short.
 */
#include "internal/serveralerts/output.hpp"

#include "base/command.hpp"
#include "base/strings.hpp"

namespace torvex::serveralerts {

base::Result<std::string> output(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  const std::size_t slash = program.rfind('/');
  // "/usr/bin/svnlook" gives "svnlook"; a program without a slash keeps its whole name.
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  cmd.stdout_to = base::Output::Capture(kBoundedBufferBytes);
  cmd.stderr_to = base::Output::Capture(kBoundedBufferBytes);
  base::Result<base::CommandResult> run = cmd.run(ctx);
  if (!run) return base::Fail(base::Wrapf(run.error(), "{}: {}: ", name));
  // Tested before truncation, so a failing tool reports its own cause even when its output
  // overflowed too.
  if (base::Error err = run->error()) {
    return base::Fail(base::Error::Wrapping(err, name + ": " + err.text() + ": " + run->stderr_data));
  }
  if (run->stdout_truncated) return base::Fail(base::Error::New("alert helper output exceeds limit"));
  return std::move(run->stdout_data);
}

bool hasLine(std::string_view out, std::string_view wanted) {
  std::size_t start = 0;
  // A text without a final line feed sets end to the size and start one past it, which ends the
  // loop; an empty text counts as one empty line.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    if (base::TrimSpace(out.substr(start, end - start)) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace torvex::serveralerts
