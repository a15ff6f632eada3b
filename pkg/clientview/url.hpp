// The one URL form a view may hand a client: svn+ssh to one of the two
// client accounts, nothing that could redirect it elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::clientview {

// The parts of a URL that the restricted form looks at, split by the
// generic URL syntax (scheme ":" "//" userinfo "@" host ":" port path "?"
// query "#" fragment), user name and password with their escapes decoded.
struct URLParts {
  std::string scheme;
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string hostname;   // without brackets and port
  bool has_port = false;  // any ":" after the host, even with no digits
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Errors: control characters, a missing scheme before ":", bad escapes,
// characters user information may not hold, an unclosed IP literal or a
// port that is not digits.
base::Result<URLParts> ParseURL(std::string_view text);

// The URL parses with scheme svn+ssh (any letter case), user name exactly
// _torvex-client or _torvex-data, a host, and no port, query or fragment.
// A password is not looked at here.
bool IsRestrictedTransport(const URLParts& url);

}  // namespace torvex::clientview
