// The session child roles of torvex-client-entry: started only by the
// session supervisor, with an empty environment and a gate pipe as
// descriptor 3; each waits for the session nonce at the gate and then
// replaces itself with svnserve or with the worker's large-file mode.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::servertool {

// The restriction of a child whose only job left is to exec; the default is
// obsandbox::PledgeForExec.
extern std::function<base::Error(std::string_view runtime_promises,
                                 std::string_view exec_promises)>
    sandboxPledgeForExec;

// The descriptor the gate's read end becomes in a session child.
inline constexpr int kSessionGateFd = 3;

// Reads exactly 64 bytes from the gate and compares them with the nonce's
// 64 characters in constant time; the gate descriptor is closed in every
// case.
base::Error passSessionGate(std::string_view nonce, int gate_fd = kSessionGateFd);

// svnserve's whole environment.
std::vector<std::string> svnserveEnvironment();

// The roles, given the arguments after the role flag; they return only on
// failure: 64 bad arguments, 69 gate failed, 70 process group, directory,
// sandbox or exec failed. Failure lines go to `err`.
int RunClientSessionChild(const std::vector<std::string>& args, int err);
int RunClientVadirSessionChild(const std::vector<std::string>& args, int err);

}  // namespace torvex::servertool
