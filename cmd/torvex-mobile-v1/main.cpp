// torvex-mobile-v1: the forced command of mobile device keys.
#include <iostream>
#include <string>
#include <vector>

#include "internal/mobileworker/ledger.hpp"
#include "internal/servertool/mobile_entry.hpp"

// Supplies the mobile entry with a fixed configuration path and ledger directory, the environment
// lookup and the function that starts the worker; its result is the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace st = torvex::servertool;
  return st::runMobileEntry(st::kMobileConfigPath, std::string(torvex::mobileworker::kLedgerDir),
                            args, st::LookupEnv, st::execMobileWorkerSubcommand, 0, 1, std::cerr);
}
