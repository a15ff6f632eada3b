// torvex-entry: the forced command of the tunnel account.
#include <string>
#include <vector>

#include "internal/servertool/entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return torvex::servertool::runEntry(args, 2);
}
