/*
 * Maps the command string that the SSH server leaves in the environment to a fixed worker mode and
 * replaces this process with that worker. The string is compared whole and not passed on, so the
 * worker gets only the mode word and an empty environment. Control comes back only when the exec
 * fails.
 */
#include "internal/servertool/entry.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/sysexits.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// The pointers borrow the buffers of `texts`, which must outlive the result. The closing null is
// how execve finds the end of the list.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

int Rejected(int err) {
  (void)base::WriteAll(err, "torvex-entry: rejected command\n");
  return base::kExitUnavailable;
}

}  // namespace

base::Error ExecProgram(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  ::execve(path.c_str(), args.data(), envp.data());
  // Reached only on failure, since a successful execve does not return.
  return base::SystemError("exec " + path, errno);
}

int runEntry(const std::vector<std::string>& args, int err, const EnvLookup& env,
             const ExecFunc& exec) {
  if (!args.empty()) return Rejected(err);
  const std::string command = env("SSH_ORIGINAL_COMMAND");
  std::string mode;
  if (command == "torvex tunnel-v1") {
    mode = "deploy";
  } else if (command == "torvex mobile-onboard-v1") {
    mode = "mobile-onboard";
  } else {
    return Rejected(err);
  }
  base::Error failed = exec(std::string(kWorkerProgramPath), {"torvex-worker", mode}, {});
  (void)base::WriteAll(err, talk::DiagnosticLine("torvex-entry exec", failed));
  return base::kExitSoftware;
}

}  // namespace torvex::servertool
