// torvex-bootstrap-entry: the forced command of the onboarding account.
#include <string>
#include <vector>

#include "internal/servertool/bootstrap_entry.hpp"

// Copies the null-terminated environment into strings and passes it, with the arguments after the
// program name and default streams, to one call whose result is the exit status.
extern char** environ;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  return torvex::servertool::RunBootstrapEntry(args, torvex::servertool::entryStreams{},
                                               environment);
}
