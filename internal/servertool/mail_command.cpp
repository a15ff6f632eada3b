/*
 * Checks the mail program's arguments and starts either one delivery pass or the resident loop;
 * bad arguments end with the usage line before a file is opened.
 */
#include "internal/servertool/mail_command.hpp"

#include <string_view>

#include "base/sysexits.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/common.hpp"
#include "internal/servertool/mail.hpp"
#include "internal/servertool/mail_passes.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

int RunMail(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string path(serverconfig::kDefaultPath);
  std::size_t rest = 0;
  if (args.size() >= 2 && args[0] == "-config") {
    path = args[1];
    rest = 2;
  }
  // Exactly one word may follow the option: 3 arguments with -config, 1 without. Other counts
  // leave the command empty, which fails the test below.
  const bool one = args.size() == rest + 1;
  const std::string command = one ? args[rest] : "";
  if (path.empty() || path.front() != '/' || (command != "send" && command != "public-loop")) {
    err << "usage: torvex-mail [-config path] send|public-loop\n";
    err.flush();
    return base::kExitUsage;
  }
  // The loop gets only the path because it loads the configuration itself, after starting its
  // sandbox.
  if (command == "public-loop") return runPublicShareMailLoop(path, err);
  base::Result<OpenedFiles> opened = openFiles(path, kMailSendAccess);
  if (!opened) {
    talk::WriteDiagnostic(err, "torvex-mail config", opened.error());
    return base::kExitConfig;
  }
  return deliverPendingMail(*opened->Store, out, err, opened->Config);
}

}  // namespace torvex::servertool
