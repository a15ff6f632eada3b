// torvex-public-authority: the resident public share authority.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/public_authority.hpp"

// Stays inside RunPublicAuthority for the program's whole working life; once that returns, both
// streams are flushed and its status is returned.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = torvex::servertool::RunPublicAuthority(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
