// torvex-public-authority: the resident public share authority. It answers
// the link web service over the backchannel socket, maintains its download
// staging root and the recipient code files, and keeps the mail program's
// public loop running as its child. It stays in the foreground; the
// service manager starts it as the state account.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace torvex::servertool {

// The program's entry: 0 after SIGINT or SIGTERM, 1 after any failure (one
// "torvex-public-authority: " line), 2 for a flag syntax error. Call it
// from main before any thread is started: it takes over SIGINT and SIGTERM.
int RunPublicAuthority(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace torvex::servertool
