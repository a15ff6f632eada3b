// torvex-onboard: admits one onboarding request from standard input into the
// onboarding store and answers one response line.
//
//   torvex-onboard [-config <path>] take < request.json
//
// The request is read, within a time limit, before the storage write gate
// is entered: the onboarding door is open to anyone, and a connection that
// never ends its input must not hold the gate's shared lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool {

inline constexpr base::Duration kOnboardRequestTime = std::chrono::seconds(30);
inline constexpr base::Duration kDemoReapGrace = std::chrono::seconds(60);

// The configuration path of a well-formed command line, or none (usage).
std::optional<std::string> onboardConfigPath(const std::vector<std::string>& args);

// The program: `in_fd` is standard input; `env` is asked for SSH_CONNECTION
// only; the request must be complete within `request_time`.
int RunOnboard(const std::vector<std::string>& args, int in_fd, std::ostream& out,
               std::ostream& err, const EnvLookup& env = LookupEnv,
               base::Duration request_time = kOnboardRequestTime);

// The admission of a decoded request, inside the write gate.
int runAdmittedOnboard(const std::vector<std::string>& args,
                       const onboarding::OnboardRequest& request, std::ostream& out,
                       std::ostream& err, const EnvLookup& env);

// A demo request against an opened store.
int runDemoOnboard(const onboarding::Files& store, const std::string& ssh_connection,
                   const serverconfig::Config& config, const onboarding::OnboardRequest& request,
                   std::ostream& out, std::ostream& err);

// The bytes unprivileged users may still write on the file system of
// `root` (absolute).
base::Result<std::int64_t> FreeBytes(const std::string& root);

}  // namespace torvex::servertool
