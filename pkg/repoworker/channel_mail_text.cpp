/*
 * Makes the text parts of an invitation mail: percent-encoded link segments, CR LF line ends and
 * the link itself. channelMailLink passes alias and slug through escapeMailSegment but does not
 * call safeMailSegment, so a caller that wants empty segments or separators refused has to ask
 * first. The functions share no state.
 */
#include "pkg/repoworker/channel_mail_text.hpp"

#include <map>
#include <vector>

#include "base/strings.hpp"
#include "base/url.hpp"

namespace torvex::repoworker {

bool safeMailSegment(std::string_view text) {
  // The length 5 keeps the leading NUL in the set; a view made from the bare literal would end
  // before it and be empty.
  return !text.empty() &&
         text.find_first_of(std::string_view("\0\r\n/\\", 5)) == std::string_view::npos;
}

std::string escapeMailSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, so that b >> 4 is an index from 0 to 15: byte 0xC3 gives 12 and 3, written %C3.
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string mailLinesCRLF(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Steps over the LF of a pair, so CR LF gives one line end and not two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

base::Result<std::string> channelMailLink(std::string_view base_url, std::string_view alias,
                                          std::string_view slug, std::string_view invitation,
                                          const base::Error& invalid) {
  base::Result<base::URLParts> url = base::ParseURL(base_url);
  if (!url || base::ToLowerASCII(url->scheme) != "https" || url->hostname.empty()) {
    return base::Fail(invalid);
  }
  base::Result<std::map<std::string, std::vector<std::string>>> query =
      base::ParseQuery(url->raw_query);
  if (!query) return base::Fail(invalid);
  (*query)["invite"] = {std::string(invitation)};
  // Authority keeps a port, while the path of the base URL is dropped; an invite value already in
  // the query was replaced above.
  return "https://" + url->authority + "/" + escapeMailSegment(alias) + "/" +
         escapeMailSegment(slug) + "?" + base::EncodeQuery(*query);
}

}  // namespace torvex::repoworker
