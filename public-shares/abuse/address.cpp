/*
 * Parses client addresses into bytes, prints them back and cuts the host out of a host and port
 * pair. IPv4 uses the first four bytes with v4 set, and the other methods choose their range by
 * that flag.
 */
#include "public-shares/abuse/address.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace torvex::publicshares::abuse {

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton refuses zones, prefixes, host names and leading zeros.
  const std::string s(text);
  Address a;
  if (s.find('%') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), a.bytes.begin())) {
    std::copy_n(a.bytes.begin() + 12, 4, a.bytes.begin());
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

std::string Address::text() const {
  if (v4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so the first of two equally long zero runs is the one shortened.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0; "::" needs at least two.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i adds the last step past the run.
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", giving 2001:db8::1.
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool Address::unspecified() const {
  const int n = v4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

// IPv4 224 to 239 in the first byte, or ff for IPv6.
bool Address::multicast() const { return v4 ? (bytes[0] & 0xf0) == 0xe0 : bytes[0] == 0xff; }

std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    // The view points into the caller's text and leaves out the brackets: "[::1]:80" gives "::1".
    return hostport.substr(1, close - 1);
  }
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos) {
    return std::nullopt;  // too many colons: an IPv6 address without a port
  }
  return host;
}

}  // namespace torvex::publicshares::abuse
