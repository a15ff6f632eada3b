/*
 * Turns the oldest entry of OpenSSL's per-thread error queue into an Error, or prints it and
 * aborts.
 */
#include "base/crypto.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace torvex::base {

Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Zero means the queue was empty; a code without a reason string is shown in hex.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason != nullptr) return Errorf("{}: {}", what, reason);
  if (code != 0) return Errorf("{}: OpenSSL error {:#x}", what, code);
  return Errorf("{}: OpenSSL call failed", what);
}

void OpenSslFatal(std::string_view what) {
  const std::string text = OpenSslError(what).text();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace torvex::base
