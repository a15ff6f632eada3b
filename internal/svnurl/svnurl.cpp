#include "internal/svnurl/svnurl.hpp"

namespace torvex::svnurl {

namespace {

// Besides letters and digits, the characters a URL path segment may hold
// as they are (RFC 3986: unreserved, sub-delims, ":" and "@"), and the
// separator "/".
constexpr std::string_view kPathMarks = "-._~!$&'()*+,;=:@/";

bool StaysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return kPathMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string File(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size() + 1);
  if (path.empty() || path.front() != '/') out.push_back('/');
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace torvex::svnurl
