// Runs a real tool for a test to read back what the code wrote (unzip,
// zipinfo, Python's zipfile and email packages), bounded in time, in UTC
// and a UTF-8 locale.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/command.hpp"

namespace torvex::base::testing {

inline CommandResult RunTool(const std::string& program, std::vector<std::string> args,
                             std::string input = "") {
  Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.env = {"TZ=UTC", "LC_ALL=C.UTF-8", "PYTHONIOENCODING=utf-8", "PATH=/usr/bin:/bin"};
  cmd.stdin_from = Input::Bytes(std::move(input));
  cmd.stdout_to = Output::Capture(1 << 24);
  cmd.stderr_to = Output::Capture(1 << 16);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  Result<CommandResult> result = cmd.run(ctx);
  cancel();
  EXPECT_TRUE(result) << program << ": " << (result ? "" : result.error().text());
  EXPECT_FALSE(result && result->state.context_error) << program << " ran past its bound";
  return result ? *result : CommandResult{};
}

}  // namespace torvex::base::testing
