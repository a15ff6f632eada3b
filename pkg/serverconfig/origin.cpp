/*
 * Decides whether a string is a bare https origin. The public function rejects control bytes, a
 * wrong scheme, queries and fragments, then splits the rest at the first slash and passes the
 * authority down. That part is cut into user information, host and port, each matched against its
 * own character set, with percent escapes checked separately. Nothing is decoded or normalised.
 */
#include "pkg/serverconfig/origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace torvex::serverconfig {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" starts a two-digit escape.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the string: in "%4" the index 0 + 2 equals the size 2, so it is
    // refused.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  // "%" is admitted here and judged by ValidEscapes. "@" is admitted because the split is at the
  // last one.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(
             s.begin(), s.end(),
             [&](char c) { return IsAlnum(c) || kAllowed.find(c) != std::string_view::npos; }) &&
         ValidEscapes(s);
}

// A registered name or IPv4 address; bytes beyond ASCII pass as they are.
bool ValidHostName(std::string_view s) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  return std::all_of(s.begin(), s.end(),
                     [&](char c) {
                       return static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c) ||
                              kAllowed.find(c) != std::string_view::npos;
                     }) &&
         ValidEscapes(s);
}

// An empty port passes, so "host:" is accepted.
bool ValidPort(std::string_view port) { return std::all_of(port.begin(), port.end(), IsDigit); }

bool ValidAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  // A bracketed address must be handled before the search for a port, because its own colons would
  // be taken for the separator.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    const std::string_view after = authority.substr(close + 1);
    return after.empty() || (after.front() == ':' && ValidPort(after.substr(1)));
  }
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos) {
    if (!ValidPort(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  // ":443" leaves an empty host and is refused. In "a:b:80" the host is "a:b", refused because ":"
  // is not an allowed host character.
  return !host.empty() && ValidHostName(host);
}

}  // namespace

bool IsHTTPSOrigin(std::string_view url) {
  // The cast keeps bytes from 0x80 up out of the control range where char is signed.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  constexpr std::string_view kPrefix = "https://";
  if (url.substr(0, kPrefix.size()) != kPrefix) return false;
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  const std::string_view rest = url.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  // Without a slash the length is npos, which takes the whole rest.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  return (path.empty() || path == "/") && ValidAuthority(authority);
}

}  // namespace torvex::serverconfig
