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
// `public-loop` is not offered by this build (69).
int RunMail(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace torvex::servertool
