// torvex-install as built for the tests (the test release key), except
// that it SIGKILLs itself at the N-th installation checkpoint named by
// TORVEX_CRASH_AT="<name>:<N>". Usage: install_crash_driver <torvex-install
// arguments>.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/serverinstall/installcmd/command.hpp"
#include "internal/serverinstall/installcmd/release_key.hpp"
#include "internal/serverinstall/updater/records.hpp"

int main(int argc, char** argv) {
  namespace ic = torvex::serverinstall::installcmd;
  const char* at = std::getenv("TORVEX_CRASH_AT");
  const std::string spec = at != nullptr ? at : "";
  const std::size_t colon = spec.rfind(':');
  const std::string name = spec.substr(0, colon);
  const int hit = colon == std::string::npos ? 1 : std::atoi(spec.c_str() + colon + 1);
  int seen = 0;
  torvex::serverinstall::updater::installCheckpoint = [&](std::string_view point) {
    if (point == name && ++seen == hit) ::raise(SIGKILL);
  };
  ic::Invocation inv;
  inv.args.assign(argv + 1, argv + argc);
  inv.out = &std::cout;
  inv.err = &std::cerr;
  inv.in = &std::cin;
  inv.injected_key_b64 = ic::injectedServerReleasePublicKeyB64;
  inv.embedded_key = ic::embeddedPubkey;
  return ic::RunInstall(inv);
}
