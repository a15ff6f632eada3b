// torvex-serving-state: one read-only state query of one desktop client
// per run, on the SSH channel the client entry hands over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvex::servertool {

inline constexpr std::string_view kServingStateConfigPath = "/etc/torvex/server.json";
inline constexpr std::size_t kServingStateRequestLimit = 1024 * 1024;
inline constexpr std::size_t kReservationRequestLimit = 4096;

// `args` without the program name; returns the exit status.
int RunReservationProjectionWorker(const std::vector<std::string>& args, int in, int out,
                                   int err);

}  // namespace torvex::servertool
