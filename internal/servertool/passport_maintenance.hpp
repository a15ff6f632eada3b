// torvex-worker passport-reap: one passport maintenance pass inside the
// storage write gate, or with "--check" the health of the last pass.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/obsandbox/sandbox.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

// Arguments after the mode word: [-config <absolute path>] [--check].
int runPassportReap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    std::string_view worker_path);
// The pass or check itself, once the gate (for a pass) admitted it.
int runAdmittedPassportReap(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err, std::string_view worker_path);

obsandbox::Profile passportMaintenanceProfile(const std::string& status_dir, bool check,
                                              std::string_view worker_path,
                                              const serverconfig::Config& config);

}  // namespace torvex::servertool
