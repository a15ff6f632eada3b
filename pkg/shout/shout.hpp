// The marker that turns a Subversion log message into a repository notice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvex::shout {

inline constexpr std::string_view kMarker = "[!shout@#!]";

// The notice of a log message that, trimmed, begins with the marker: the
// rest, trimmed. No notice when the marker is elsewhere or nothing follows.
std::optional<std::string> Parse(std::string_view message);

}  // namespace torvex::shout
