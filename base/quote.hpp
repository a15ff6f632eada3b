// The `%q` of the message conventions.
#pragma once

#include <string>
#include <string_view>

namespace torvex::base {

// A double-quoted literal: `"` and `\` are escaped with a backslash; \a \b \f
// \n \r \t \v by name; other non-printable characters as \xNN (a byte that is
// not valid UTF-8, or a control below U+0080), \uNNNN or \UNNNNNNNN. Printable
// Unicode characters stand as themselves.
std::string quote(std::string_view text);

}  // namespace torvex::base
