// torvex-install: installs, upgrades, checks, adopts, rolls back and purges
// a server installation from a signed release.
#include <iostream>
#include <string>
#include <vector>

#include "internal/serverinstall/installcmd/command.hpp"
#include "internal/serverinstall/installcmd/release_key.hpp"

int main(int argc, char** argv) {
  namespace ic = torvex::serverinstall::installcmd;
  ic::Invocation inv;
  inv.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  inv.out = &std::cout;
  inv.err = &std::cerr;
  inv.in = &std::cin;
  inv.injected_key_b64 = ic::injectedServerReleasePublicKeyB64;
  inv.embedded_key = ic::embeddedPubkey;
  const int status = ic::RunInstall(inv);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
