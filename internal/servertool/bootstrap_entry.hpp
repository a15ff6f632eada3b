// torvex-bootstrap-entry: the forced command of the onboarding account. It
// runs the admission program on the connection's streams, then one mail
// pass that sends the code the admission queued.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/servertool/client_entry.hpp"

namespace torvex::servertool {

inline constexpr std::string_view kOnboardProgramPath = "/usr/local/libexec/torvex/torvex-onboard";
inline constexpr std::string_view kMailProgramPath = "/usr/local/libexec/torvex/torvex-mail";
inline constexpr std::string_view kBootstrapPromises = "stdio rpath proc exec";
inline constexpr std::string_view kBootstrapChildPromises =
    "stdio rpath wpath cpath fattr flock inet dns proc unveil";

// The two children; tests put stand-ins in their place.
struct bootstrapPrograms {
  std::string onboard{kOnboardProgramPath};
  std::string mail{kMailProgramPath};
};

// `environment` ("NAME=value") is handed to both children whole.
int RunBootstrapEntry(const std::vector<std::string>& args, const entryStreams& streams,
                      const std::vector<std::string>& environment,
                      const bootstrapPrograms& programs = {});

}  // namespace torvex::servertool
