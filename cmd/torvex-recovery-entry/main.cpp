// torvex-recovery-entry: the recovery login's authorized-keys command and
// its keys' forced command, the only way to a deleted realm's or
// repository's deletion archives.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/recovery_entry.hpp"
#include "pkg/serverconfig/config.hpp"

int main(int argc, char** argv) {
  // A client that goes away mid-download is a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  torvex::servertool::recoveryEntryIO io;
  io.err = &std::cerr;
  const int status = torvex::servertool::runRecoveryEntry(
      std::string(torvex::serverconfig::kDefaultPath), args, io);
  std::cerr.flush();
  return status;
}
