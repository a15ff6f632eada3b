// The signed tokens of the public link pages (visits and upload grants):
// the unpadded base64url of the claims' JSON, ".", and the lower-case hex
// HMAC-SHA256 of that base64url text under the visit key. The MAC covers the
// text as sent, so the claims are never encoded again to check them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::publicshares::linktoken {

// The token carrying `claims` (JSON bytes) signed with `key`.
std::string SignToken(std::string_view key, std::string_view claims);

// The claims' JSON bytes of a token signed with `key`. Nothing is decoded
// before the MAC has been compared in constant time. Errors, in the order
// checked, are named after `what` ("visit capability"): "<what> is
// malformed" (not two parts, or a MAC that is not 64 characters), the hex
// decoder's error (either letter case is a digit), "<what> signature is
// invalid", the base64url decoder's error.
base::Result<std::string> OpenToken(std::string_view key, std::string_view token,
                                    std::string_view what);

}  // namespace torvex::publicshares::linktoken
