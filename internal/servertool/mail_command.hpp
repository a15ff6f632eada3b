// torvex-mail: the mail program's command line.
//
//   torvex-mail [-config path] send|public-loop
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace torvex::servertool {

// `send` runs one pass of the one-shot delivery chain and returns its
// status (78 when the configuration or the store cannot be opened);
// `public-loop` runs the public share and upload channel passes until the
// process is killed.
int RunMail(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace torvex::servertool
