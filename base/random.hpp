// The cryptographic random source.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvex::base {

// `count` bytes from OpenSSL's CSPRNG (seeded by the kernel).
Result<std::string> RandomBytes(std::size_t count);

// A replaceable source of random bytes: returns exactly `count` bytes or an
// error. RandomBytes is the real one; tests supply fixed bytes or failures.
using RandomSource = std::function<Result<std::string>(std::size_t count)>;

}  // namespace torvex::base
