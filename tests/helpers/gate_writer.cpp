// One storage writer through the write gate of the activation root given,
// from admission to its completion; for tests of answers built while a
// writer comes and goes. Exits 0 when the writer finished.
#include <chrono>
#include <cstdio>

#include "base/context.hpp"
#include "internal/storagewatch/gate.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gate_writer <activation root>\n");
    return 64;
  }
  auto [ctx, cancel] = torvex::base::WithTimeout(torvex::base::Background(), std::chrono::seconds(20));
  torvex::base::Error err =
      torvex::storagewatch::Gate{argv[1]}.WithWriter(ctx, [] { return torvex::base::Error(); });
  cancel();
  if (err) {
    std::fprintf(stderr, "gate_writer: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
