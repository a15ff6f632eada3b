// The states of a generation and the moves between them.
#pragma once

#include <string_view>

namespace torvex::vadir::v1 {

// "published", "local", "rejected" and "cancelled".
bool Terminal(std::string_view state);

// Whether a generation of `direction` may move from `from` to `to`.
bool CanTransition(std::string_view direction, std::string_view from, std::string_view to);

}  // namespace torvex::vadir::v1
