// torvex-serving-state: answers one reservation, batch or public link state
// query of a desktop client, run by the client entry.
#include <string>
#include <vector>

#include "internal/servertool/reservation_projection_worker.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return torvex::servertool::RunReservationProjectionWorker(args, 0, 1, 2);
}
