// Rules of the client view record.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace torvex::clientview {

inline constexpr std::size_t kMaxServerDisplayNameChars = 80;

// The server's name as shown to clients: non-empty, no white space at
// either end, valid UTF-8 of at most 80 code points, no control characters.
// The message names no field; callers put their own in front.
[[nodiscard]] base::Error ValidateServerDisplayName(std::string_view name);

}  // namespace torvex::clientview
