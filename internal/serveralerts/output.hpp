// Running the Subversion tools of the alert publisher.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace torvex::serveralerts {

// What is kept of one child's standard output or error: MaxBytes + 1. The
// child's writes beyond it are read and dropped, so that it never sees a
// write error; an overflowing standard output fails the run.
inline constexpr std::size_t kBoundedBufferBytes = alertchannel::MaxBytes + 1;

// Runs `program` with `args`, this process's environment and working
// directory, an empty standard input; killed when `ctx` ends. A failed run:
// "<base name>: <run error>: <standard error>"; an overflowing standard
// output: "alert helper output exceeds limit".
base::Result<std::string> output(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args);

// Some line of `out` (lines end at line feeds), trimmed, equals `wanted`.
bool hasLine(std::string_view out, std::string_view wanted);

}  // namespace torvex::serveralerts
