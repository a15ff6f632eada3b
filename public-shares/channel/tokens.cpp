/*
 * Joins the label and three parts into one message and returns its keyed hash as text; nothing is
 * kept between calls.
 */
#include "public-shares/channel/tokens.hpp"

#include "base/encoding.hpp"
#include "base/hmac.hpp"

namespace torvex::publicshares::channel {

std::string invitationToken(std::string_view key, std::string_view label,
                            std::string_view channel_id, std::string_view epoch,
                            std::string_view email) {
  std::string message(label);
  for (std::string_view part : {channel_id, epoch, email}) {
    // The NUL keeps part boundaries significant: "ab" then "c" differs from "a" then "bc".
    message.push_back('\0');
    message.append(part);
  }
  return base::Base64URLEncode(base::AsBytes(base::HmacSha256(key, message)),
                               base::Padding::kWithout);
}

}  // namespace torvex::publicshares::channel
