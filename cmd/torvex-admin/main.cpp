// torvex-admin: the operator's command line, also run by cron for the
// capacity alert run.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/admin.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = torvex::servertool::RunAdmin(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
