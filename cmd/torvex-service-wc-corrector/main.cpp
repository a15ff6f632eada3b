// torvex-service-wc-corrector: gives the service working copy and its lock
// file back to the service-state owner. Installed set-user-id root; it takes
// nothing from its caller but the standard streams.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/ownership_corrector.hpp"
#include "pkg/serverconfig/config.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = torvex::servertool::runServiceWCOwnershipCorrector(
      std::string(torvex::serverconfig::kDefaultPath), args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
