// Running the svn client for the service working copy.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

struct SvnOutcome {
  base::Error error;   // failure to start, exit status or the context's end
  std::string output;  // standard output, then standard error, each capped
};

// Runs `svn` by its absolute path with `args` (after argv[0]), bounded by
// `ctx`, in its own process group, with the caller's environment and a fixed
// UTF-8 C locale.
SvnOutcome RunSvn(const base::Context& ctx, const std::string& svn,
                  const std::vector<std::string>& args);

}  // namespace torvex::repoworker
