// The Content-Disposition header value with a file name parameter, in the
// MIME parameter forms (RFC 2045, RFC 2231).
#pragma once

#include <string>
#include <string_view>

namespace torvex::base {

// `type` ("attachment") with filename=<name>: a bare token when the name is
// one; a quoted string (backslash before '"' and '\') when it is printable
// ASCII and tabs; else filename*=utf-8'' with the bytes percent-encoded in
// upper-case hexadecimal.
std::string ContentDisposition(std::string_view type, std::string_view filename);

}  // namespace torvex::base
