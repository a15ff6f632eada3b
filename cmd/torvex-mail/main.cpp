// torvex-mail: the mail delivery passes.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/mail_command.hpp"

// Runs the mail command on the arguments after the program name and flushes both streams before
// returning its status.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = torvex::servertool::RunMail(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
