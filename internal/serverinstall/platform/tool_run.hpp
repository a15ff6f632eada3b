// One run of a host tool by the backend, its output kept for the error text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::serverinstall::platform {

inline constexpr std::size_t kToolOutput = 64 << 10;

// A tool's outcome: its error (empty on success) and its output, standard
// output followed by standard error, trimmed.
struct ToolRun {
  base::Error error;
  std::string output;
};

// Runs `path` with `args` in a fixed minimal environment.
ToolRun RunTool(const base::Context& ctx, const std::string& path, std::vector<std::string> args);

}  // namespace torvex::serverinstall::platform
