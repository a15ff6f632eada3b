// The line rule of every rendered mail: lines end with CR LF, no bare CR
// or LF anywhere, and the text ends with a line end.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvex::fuzz {

inline bool linesEndWithCRLF(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lf = text[i] == '\n';
    const bool cr = text[i] == '\r';
    if (lf && (i == 0 || text[i - 1] != '\r')) return false;
    if (cr && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return text.empty() || text.ends_with("\r\n");
}

}  // namespace torvex::fuzz
