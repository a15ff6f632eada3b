// One RFC 5322 mailbox: "addr@example.org", "Name <addr@example.org>", with
// comments and folding white space where the grammar allows them. ASCII
// only; obsolete forms are not accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

struct Mailbox {
  std::string name;     // the display name, decoded; empty when there is none
  std::string address;  // local-part "@" domain, a quoted local part unquoted
};

// The one mailbox `text` holds, nothing before or after it but white space
// and comments. Errors begin with "mailbox: ".
Result<Mailbox> ParseMailbox(std::string_view text);

}  // namespace torvex::base
