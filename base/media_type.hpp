// Media types with parameters, as in Content-Type.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

struct MediaType {
  std::string type;                           // lower case, "type/subtype"
  std::map<std::string, std::string> params;  // names in lower case
};

extern const Error ErrMediaType;  // "invalid media type"

// `type/subtype` (or a lone token) of token characters, then `; name=value`
// parameters whose value is a token or a quoted string. A repeated
// parameter, stray text or an empty type is an error wrapping ErrMediaType.
Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace torvex::base
