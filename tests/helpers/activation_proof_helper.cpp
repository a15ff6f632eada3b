// Stands in for the client session entry in the forced command of a key:
//   activation_proof_helper <activation root> <operation_id> <client_id>
// records the key's possession proof and prints "proof recorded"; a
// refused proof is one line on standard error and exit 1.
#include <iostream>
#include <string>

#include "pkg/activation/manager.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: activation_proof_helper <root> <operation_id> <client_id>\n";
    return 64;
  }
  torvex::activation::Config config;
  config.Root = argv[1];
  // The rest is what the manager's settings check asks for; a proof uses
  // only the root.
  config.ServerDisplayName = "Proof";
  config.AuthorizedKeysFile = config.Root + "/authorized_keys";
  config.AuthzFile = config.Root + "/authz";
  config.ServiceWorkingCopy = config.Root + "/wc";
  config.ServiceRepository = config.Root + "/repo";
  config.RepositoryName = "service";
  config.ClientEntryPath = "/bin/true";
  config.SVNBinary = "/usr/bin/svn";
  config.SVNServeBinary = "/usr/bin/svnserve";
  auto manager = torvex::activation::New(nullptr, config);
  if (!manager) {
    std::cerr << "proof: " << manager.error().text() << "\n";
    return 78;
  }
  if (torvex::base::Error err = manager->RecordProof(argv[2], argv[3])) {
    std::cerr << "proof: " << err.text() << "\n";
    return 1;
  }
  std::cout << "proof recorded\n";
  return 0;
}
