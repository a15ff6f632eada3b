// The PAM module's scan of the helper's first reply for its challenge
// line. The prompt stays within its buffer, is zero-terminated, and is only
// found where a "value challenge " line is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "pam/challenge_scan.h"

using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  char out[TORVEX_CHALLENGE_LIMIT + 16];
  std::memset(out, 'X', sizeof out);
  const std::size_t n = torvex_find_challenge(reply.data(), reply.size(), out);
  check(n < TORVEX_CHALLENGE_LIMIT, "prompt reaches the limit");
  check(out[n] == '\0', "prompt not terminated");
  for (std::size_t i = TORVEX_CHALLENGE_LIMIT; i < sizeof out; ++i) {
    check(out[i] == 'X', "wrote past the prompt buffer");
  }
  if (n > 0) {
    check(reply.starts_with("value challenge ") ||
              reply.find("\nvalue challenge ") != std::string::npos,
          "prompt without a challenge line");
    check(std::string(out, n).find('\n') == std::string::npos ||
              reply.find("\\n") != std::string::npos,
          "line feed that was not written as backslash-n");
  }
  return 0;
}
