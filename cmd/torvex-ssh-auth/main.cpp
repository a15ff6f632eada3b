// torvex-ssh-auth: the tunnel account's login helper; descriptor 3 is its
// back channel to the caller.
#include <fcntl.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/sysexits.hpp"
#include "internal/servertool/sshauth.hpp"

int main(int argc, char** argv) {
  constexpr int kBackChannel = 3;  // "bsd-auth"
  const int flags = ::fcntl(kBackChannel, F_GETFD);
  if (flags < 0 || ::fcntl(kBackChannel, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return torvex::base::kExitSoftware;
  }
  // A caller that went away is seen as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = torvex::servertool::RunSSHAuth(args, kBackChannel, std::cerr);
  std::cerr.flush();
  return status;
}
