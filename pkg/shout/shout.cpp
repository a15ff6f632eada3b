#include "pkg/shout/shout.hpp"

#include "base/strings.hpp"

namespace torvex::shout {

std::optional<std::string> Parse(std::string_view message) {
  std::string_view text = base::TrimSpace(message);
  if (!text.starts_with(kMarker)) return std::nullopt;
  text = base::TrimSpace(text.substr(kMarker.size()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace torvex::shout
