// Demo admission: its parameters, its refusal codes and the checks of the
// values a demo request carries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::onboarding {

inline constexpr std::string_view kDemoInstallationUsed = "demo_installation_used";
inline constexpr std::string_view kDemoAddressCoolingDown = "demo_address_cooling_down";
inline constexpr std::string_view kDemoRequestPending = "demo_request_pending";
inline constexpr std::string_view kDemoCapacity = "demo_capacity";

// Free space for new demo realms.
using FreeBytesFunc = std::function<base::Result<std::int64_t>()>;

// What one demo admission is measured against; all must be set.
struct DemoAdmission {
  base::Duration RealmTTL{};    // > 0: life of an activated demo realm
  base::Duration IPBlock{};     // >= 0: an address stays blocked this long after its realm
  std::int64_t RealmQuota = 0;  // > 0: bytes set aside per demo realm
  base::Duration ReapGrace{};   // an ended realm still counts this long
  FreeBytesFunc FreeBytes;
};

// The client address of an `SSH_CONNECTION` value ("client port server
// port"): IPv4 in dotted decimal (also out of an IPv4-mapped IPv6 address),
// or compressed lower-case IPv6 with its zone. Errors: "SSH_CONNECTION is
// not set by sshd" (not four fields), "SSH_CONNECTION client address is
// invalid".
base::Result<std::string> DemoClientAddress(std::string_view ssh_connection);

// The canonical form of an IP address text, or an error.
base::Result<std::string> canonicalIPAddress(std::string_view text);

// True for a UUID in canonical text only (lower case, 36 characters).
bool validDemoInstallationUID(std::string_view text);

}  // namespace torvex::onboarding
