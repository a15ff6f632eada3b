// Feeds arbitrary SSH_CONNECTION values to the demo client address reader.
// An address it takes is canonical: reading it again gives itself, and it
// holds no white space.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "pkg/onboarding/demo.hpp"

namespace onboarding = torvex::onboarding;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<std::string> address = onboarding::DemoClientAddress(input);
  if (!address) return 0;
  check(!address->empty(), "empty address");
  check(address->find_first_of(" \t\n\r\v\f") == std::string::npos, "white space in address");
  torvex::base::Result<std::string> again = onboarding::canonicalIPAddress(*address);
  check(again && *again == *address, "address is not canonical");
  torvex::base::Result<std::string> line =
      onboarding::DemoClientAddress(*address + " 1 127.0.0.1 22");
  check(line && *line == *address, "address does not read back from a connection line");
  return 0;
}
