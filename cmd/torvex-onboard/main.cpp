// torvex-onboard: admits one onboarding request from standard input.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/onboard.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = torvex::servertool::RunOnboard(args, 0, std::cout, std::cerr);
  std::cerr.flush();
  return status;
}
