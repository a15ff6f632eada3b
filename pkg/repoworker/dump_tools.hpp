// Runs of the Subversion tools that move dump streams: diagnostic output
// kept up to 64 KiB, small metadata output, version lines, and streaming
// runs into a fresh file with a byte limit that stops the tool.
//
// Tools are given by absolute path with an argument vector and inherit this
// process's environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

inline constexpr std::size_t kDumpOutputLimit = 65536;

// "LOAD_REPOSITORY_DUMP: dump stream exceeds byte limit"
extern const base::Error errDumpStreamLimit;

// Keeps the first 64 KiB written; never fails, so a tool is never slowed
// or stopped by the cap.
class dumpOutput {
 public:
  base::Error Write(std::string_view bytes);
  [[nodiscard]] std::size_t Len() const { return buffer_.size(); }
  // The kept bytes, then " [truncated]" when any were dropped.
  [[nodiscard]] std::string String() const;
  [[nodiscard]] const std::string& Bytes() const { return buffer_; }
  [[nodiscard]] bool truncated() const { return truncated_; }

 private:
  std::string buffer_;
  bool truncated_ = false;
};

// The standard-output sink of a streaming run: writes to `dst` until
// `remaining` (negative: no limit) is spent; the first failure is kept,
// ends the tool through `cancel` and fails every later write.
struct dumpStreamWriter {
  int dst = -1;
  std::int64_t remaining = -1;
  base::CancelFunc cancel;
  base::Error err;

  base::Result<std::size_t> Write(std::string_view bytes);
};

// Runs `tool` with `args`, standard input from `stdin_fd` (none: empty) and
// standard output into `out` (none: discarded). A failure is
// "<tool base name>: <run error>: <stderr>".
base::Error runDumpTool(const base::Context& ctx, std::optional<int> stdin_fd,
                        const base::ByteSink& out, const std::string& tool,
                        const std::vector<std::string>& args);

// The standard output of a run without input; more than 64 KiB fails.
base::Result<std::string> dumpSmallOutput(const base::Context& ctx, const std::string& tool,
                                          const std::vector<std::string>& args);

// The first line of `tool --version`, empty when it cannot be read.
std::string toolVersion(const base::Context& ctx, const std::string& tool);

// Runs `tool` with its standard output streamed into `dest`, which must not
// exist (made 0600), reading `source` when given. More than `limit` bytes
// (negative: no limit) stop the tool with errDumpStreamLimit. A failing run
// removes `dest`; a successful one leaves it flushed to stable storage.
base::Error runToFile(const base::Context& ctx, const std::string& dest,
                      const std::optional<std::string>& source, std::int64_t limit,
                      const std::string& tool, const std::vector<std::string>& args);

// Whether both paths (links followed) lie on one device.
base::Result<bool> sameVolume(const std::string& a, const std::string& b);

}  // namespace torvex::repoworker
