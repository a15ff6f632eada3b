// Settings of the SMTP submission client and their check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "pkg/smtpsubmit/cert_pool.hpp"

namespace torvex::smtpsubmit {

// "none" (plain SMTP, loopback relays only), "implicit" (TLS from the first
// byte) or "starttls".
using TLSMode = std::string;

inline constexpr std::string_view kTLSNone = "none";
inline constexpr std::string_view kTLSImplicit = "implicit";
inline constexpr std::string_view kTLSStartTLS = "starttls";

// The EHLO name when none is configured.
inline constexpr std::string_view kDefaultClientName = "localhost";
inline constexpr base::Duration kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultCommandTimeout = std::chrono::seconds(30);

struct Config {
  std::string Address;     // host:port, an IPv6 literal in brackets
  std::string ServerName;  // the name the relay's certificate must match
  std::string ClientName;  // EHLO name; empty: kDefaultClientName
  std::string Username;    // empty: no authentication
  std::string Password;
  smtpsubmit::TLSMode TLSMode;
  std::optional<CertPool> RootCAs;  // none: the platform's roots
  base::Duration ConnectTimeout{};  // not positive: 10 s
  base::Duration CommandTimeout{};  // not positive: 30 s
};

// The first rule the settings break, after the client name default, as a
// submission would apply them; the time-outs are not checked.
base::Error ValidateConfig(const Config& config);

}  // namespace torvex::smtpsubmit
