// Text rules shared by the public share and upload channel invitation mails.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::repoworker {

// A non-empty link segment free of NUL, CR, LF, "/" and "\".
bool safeMailSegment(std::string_view text);

// `text` for a link path: unreserved and sub-delimiter bytes as they are,
// every other byte %XX.
std::string escapeMailSegment(std::string_view text);

// Every LF, CR LF and lone CR of `text` as CR LF.
std::string mailLinesCRLF(std::string_view text);

// https://<authority>/<alias>/<slug>?<base query with invite set>, the query
// written again in key order; `invalid` when the base URL is not an https
// URL with a host.
base::Result<std::string> channelMailLink(std::string_view base_url, std::string_view alias,
                                          std::string_view slug, std::string_view invitation,
                                          const base::Error& invalid);

}  // namespace torvex::repoworker
