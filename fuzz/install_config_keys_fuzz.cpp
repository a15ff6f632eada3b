// Feeds arbitrary text to the configuration key reader. Every key it gives
// must already be normalised and every value trimmed, and reading the same
// text twice must give the same keys.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/strings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/serverinstall/updater/config_contract.hpp"

namespace {

namespace updater = torvex::serverinstall::updater;

using torvex::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream first(input);
  const auto keys = updater::parseConfigKeys(first);
  std::istringstream second(input);
  const auto again = updater::parseConfigKeys(second);
  check(keys.has_value() == again.has_value(), "the reader is not deterministic");
  if (!keys) return 0;
  check(*keys == *again, "the reader is not deterministic");
  for (const auto& [key, value] : *keys) {
    check(updater::norm(key) == key, "a key is not normalised");
    check(torvex::base::TrimSpace(value) == value, "a value is not trimmed");
    check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
          "a line feed inside a key or value");
  }
  return 0;
}
