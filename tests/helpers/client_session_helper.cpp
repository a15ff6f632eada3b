// The revokers run beside the sessions of the client session entry's tests:
//   client_session_helper barrier <server.json> <realm_id>
//       the session barrier with a step that counts the realm's leases;
//   client_session_helper revoke <server.json> <client_id>
//       the revocation of one client.

#include <iostream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/serverconfig/config.hpp"

namespace {

using torvex::base::Error;

// Loads the activation settings from the server configuration, builds a manager from them and runs
// one operation on it. A failure in either setup step returns 78 and a failed operation returns 1,
// so a caller can tell the two apart. The mode is not checked here: anything but "revoke" runs the
// barrier, which relies on main passing only those two names.
int Revoker(const std::string& mode, const std::string& config_path, const std::string& id) {
  auto config = torvex::serverconfig::LoadFor(config_path, torvex::serverconfig::SecretActivation);
  if (!config) {
    std::cerr << "config: " << config.error().text() << "\n";
    return 78;
  }
  auto manager = torvex::activation::New(nullptr, config->Activation);
  if (!manager) {
    std::cerr << "activation: " << manager.error().text() << "\n";
    return 78;
  }
  if (mode == "revoke") {
    auto rev = manager->Revoke(torvex::base::Background(), id, "lost laptop");
    if (!rev) {
      std::cerr << "revoke: " << rev.error().text() << "\n";
      return 1;
    }
    std::cout << "revoked at " << *rev << "\n";
    return 0;
  }
  const std::string sessions = manager->sessionRoot();
  Error err = manager->WithRealmSessionsStopped(torvex::base::Background(), id, [&] {
    int leases = 0;
    auto entries = torvex::base::ReadDir(sessions);
    if (entries) {
      for (const auto& entry : *entries) {
        auto meta = torvex::activation::readSessionMetadata(torvex::base::JoinPath(sessions, entry.name));
        // A lease whose metadata cannot be read counts as well: one lease of this realm, one of
        // another and one unreadable give 2.
        if (!meta || meta->realm_id == id) ++leases;
      }
    }
    // Printed from inside the step, so the line appears only when the barrier got as far as
    // running it.
    std::cout << "step ran with " << leases << " leases of the realm\n";
    return Error();
  });
  if (err) {
    std::cerr << "barrier: " << err.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && (args[0] == "barrier" || args[0] == "revoke")) {
    return Revoker(args[0], args[1], args[2]);
  }
  std::cerr << "usage: client_session_helper barrier|revoke <server.json> <id>\n";
  return 64;
}
