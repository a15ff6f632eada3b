// torvex-entry: the forced command of the tunnel account. It accepts one of
// two command words and becomes the worker in the matching mode, with an
// empty environment and the connection's streams:
//   "torvex tunnel-v1"         -> torvex-worker deploy
//   "torvex mobile-onboard-v1" -> torvex-worker mobile-onboard
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/servertool/capacity_config.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kWorkerProgramPath = "/usr/local/libexec/torvex/torvex-worker";

// Replaces the process with `path`, `argv` and `env`; returns only with the
// reason it could not.
using ExecFunc =
    std::function<base::Error(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env)>;
base::Error ExecProgram(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env);

// `args` are those after the program name; `err` is standard error. Returns
// only when the worker was not executed: 69 for a refused command, 70 when
// the exec failed.
int runEntry(const std::vector<std::string>& args, int err, const EnvLookup& env = LookupEnv,
             const ExecFunc& exec = ExecProgram);

}  // namespace torvex::servertool
