// What the OpenSSL wrappers (hash, hmac, random, ed25519) share: turning
// OpenSSL's error queue into error values.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

// The failure of an OpenSSL call: "<what>: <OpenSSL's reason>". Takes the
// oldest entry of the thread's OpenSSL error queue and empties the queue, so
// a later failure is not blamed on this one.
Error OpenSslError(std::string_view what);

// For OpenSSL calls that fail only when memory runs out (digests with the
// built-in provider): prints "<what>: <reason>" to standard error and aborts,
// as a failed allocation would.
[[noreturn]] void OpenSslFatal(std::string_view what);

}  // namespace torvex::base
