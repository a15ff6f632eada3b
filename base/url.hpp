// URLs split by the generic syntax (scheme ":" "//" userinfo "@" host ":"
// port path "?" query "#" fragment), and query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex::base {

// The parts of a URL, user name and password with their escapes decoded.
struct URLParts {
  std::string scheme;
  std::string authority;  // as written between "//" and the path
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string hostname;   // without brackets and port
  bool has_port = false;  // any ":" after the host, even with no digits
  std::string path;
  bool has_query = false;
  std::string raw_query;  // as written after "?"
  bool has_fragment = false;
};

// Errors: control characters, a missing scheme before ":", bad escapes,
// characters user information may not hold, an unclosed IP literal or a
// port that is not digits.
Result<URLParts> ParseURL(std::string_view text);

// "name=value" pairs split at "&" (";" is not a separator); "+" is a
// blank. A pair with a bad escape is an error. Values of a repeated name
// keep their order.
Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view query);

// Names in ascending byte order, each value escaped for a query ("+" for a
// blank, every byte but letters, digits and "-_.~" as %XX).
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);

// One query value: "+" for a blank, every byte but letters, digits and
// "-_.~" as %XX.
std::string QueryEscape(std::string_view text);

// One path segment: letters, digits, "-_.~" and "$&+:=@" stay, every other
// byte (also "/", ";", ",", "?" and the blank) becomes %XX.
std::string PathEscape(std::string_view text);

// The reverse of an escape: every %XX decoded, "+" kept; a "%" not
// followed by two hex digits is an error.
Result<std::string> PathUnescape(std::string_view text);

}  // namespace torvex::base
