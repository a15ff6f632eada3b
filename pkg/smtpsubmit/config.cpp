#include "pkg/smtpsubmit/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "pkg/smtpsubmit/address.hpp"

namespace torvex::smtpsubmit {

namespace {

using base::IsBlank;

constexpr std::size_t kMaxClientName = 255;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool IsLoopback(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool ValidAtom(std::string_view name) {
  return !name.empty() && name.size() <= kMaxClientName &&
         name.find_first_of("\r\n \t") == std::string_view::npos;
}

}  // namespace

base::Error ValidateConfig(const Config& config) {
  using namespace std::string_view_literals;
  const std::optional<HostPort> address = splitHostPort(config.Address);
  if (!address) return base::Error::New("SMTP address must be host:port");
  const std::string_view client_name =
      config.ClientName.empty() ? kDefaultClientName : std::string_view(config.ClientName);
  if (!ValidAtom(client_name)) return base::Error::New("invalid SMTP client name");
  if (config.TLSMode == kTLSNone) {
    if (!IsLoopback(address->host)) return base::Error::New("plaintext SMTP is allowed only on loopback");
  } else if (config.TLSMode == kTLSImplicit || config.TLSMode == kTLSStartTLS) {
    if (IsBlank(config.ServerName)) return base::Error::New("SMTP TLS server_name is required");
  } else {
    return base::Errorf("unsupported SMTP TLS mode {}", base::quote(config.TLSMode));
  }
  if (!config.Username.empty() && (config.TLSMode == kTLSNone || config.Password.empty())) {
    return base::Error::New("SMTP authentication requires TLS and a password");
  }
  constexpr std::string_view kForbidden = "\0\r\n"sv;
  if (config.Username.find_first_of(kForbidden) != std::string::npos ||
      config.Password.find_first_of(kForbidden) != std::string::npos) {
    return base::Error::New("SMTP credentials contain forbidden characters");
  }
  return {};
}

}  // namespace torvex::smtpsubmit
