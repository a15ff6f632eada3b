// torvex-client-entry: the forced command of desktop keys, and the session
// child roles of its own supervisor.
#include <string>
#include <vector>

#include "internal/servertool/client_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return torvex::servertool::RunClientEntryProgram(args, torvex::servertool::entryStreams{},
                                                   torvex::servertool::LookupEnv);
}
