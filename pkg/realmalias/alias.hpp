// The realm alias: the first segment of every public share address.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::realmalias {

inline constexpr std::size_t kMinLength = 3;
inline constexpr std::size_t kMaxLength = 32;

// The canonical alias (trimmed, lower case; 3 to 32 bytes of a-z, 0-9, ".",
// "_" and "-", a letter or digit at both ends), or why there is none.
base::Result<std::string> Normalize(std::string_view alias);

}  // namespace torvex::realmalias
