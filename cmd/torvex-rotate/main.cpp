// torvex-rotate: rotates a Subversion repository into a fresh generation
// when it is large or old enough, archiving the old one.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/rotate.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = torvex::servertool::RunRotate(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
