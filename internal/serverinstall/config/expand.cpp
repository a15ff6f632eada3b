/*
 * Expands environment references in one pass from left to right. Values put in are not scanned
 * again, so a "$" inside a variable's value stays literal.
 */
#include "internal/serverinstall/config/expand.hpp"

namespace torvex::serverinstall::config {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t NameLength(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsNameChar(text[n])) ++n;
  return n;
}

}  // namespace

std::string ExpandEnv(std::string_view value,
                      const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$') {
      out += value[i];
      continue;
    }
    const std::string_view rest = value.substr(i + 1);
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    std::size_t used = 0;
    if (rest.starts_with('{')) {
      name_size = NameLength(rest.substr(1));
      // The braced form needs a name and a closing brace, otherwise used stays 0 and the "$" is
      // kept. For "${HOME}/x" the name size is 4, rest[5] is the brace and used is 6, so the scan
      // resumes at "/x".
      if (name_size > 0 && rest.size() > name_size + 1 && rest[name_size + 1] == '}') {
        name_at = 1;
        used = name_size + 2;
      }
    } else {
      name_size = NameLength(rest);
      used = name_size;
    }
    if (used == 0) {
      out += '$';
      continue;
    }
    out += getenv(std::string(rest.substr(name_at, name_size))).value_or("");
    i += used;
  }
  return out;
}

}  // namespace torvex::serverinstall::config
