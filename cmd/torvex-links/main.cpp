// torvex-links: the public link pages over FastCGI.
#include <iostream>
#include <string>
#include <vector>

#include "public-shares/linkservice/service.hpp"

// Hands the arguments after the program name to the link service, then flushes both streams before
// its status becomes the exit status.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = torvex::publicshares::linkservice::Main(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
