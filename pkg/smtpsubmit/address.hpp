// Relay addresses: "host:port", an IPv6 literal in brackets.
#pragma once

#include <optional>
#include <string_view>

namespace torvex::smtpsubmit {

struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;  // may be empty
};

// The two halves of "host:port" or "[host]:port"; nullopt for any other
// shape (no colon, a bare IPv6 literal, stray brackets).
std::optional<HostPort> splitHostPort(std::string_view address);

}  // namespace torvex::smtpsubmit
