// IP addresses as the guard keys them: no zones, IPv4-mapped IPv6 folded
// into IPv4, one text form per address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::publicshares::abuse {

struct Address {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // Dotted decimal, or the shortest standard IPv6 form (lower case, the
  // longest run of two or more zero groups as "::", the first on a tie).
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool unspecified() const;
  [[nodiscard]] bool multicast() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// One address without prefix length or zone; ::ffff:a.b.c.d gives a.b.c.d.
std::optional<Address> ParseAddress(std::string_view text);

// "host:port" or "[host]:port" split; nullopt when it does not split.
std::optional<std::string_view> SplitHost(std::string_view hostport);

}  // namespace torvex::publicshares::abuse
