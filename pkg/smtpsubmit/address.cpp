#include "pkg/smtpsubmit/address.hpp"

namespace torvex::smtpsubmit {

std::optional<HostPort> splitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t after_open = 0;
  std::size_t after_close = 0;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
    after_open = 1;
    after_close = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (address.find('[', after_open) != std::string_view::npos) return std::nullopt;
  if (address.find(']', after_close) != std::string_view::npos) return std::nullopt;
  return HostPort{host, address.substr(colon + 1)};
}

}  // namespace torvex::smtpsubmit
