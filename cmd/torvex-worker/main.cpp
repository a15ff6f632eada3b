// torvex-worker: the multi-call worker program. The role is chosen from the
// name it was started under and its first argument.
#include <iostream>
#include <string>
#include <vector>

#include "internal/servertool/worker_modes.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  torvex::servertool::WorkerProgram program;
  program.argv.assign(argv, argv + argc);
  program.in = &std::cin;
  program.out = &std::cout;
  program.err = &std::cerr;
  int status = torvex::servertool::RunWorkerProgram(program);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
