/*
 * Sends short complete answers, as plain text or JSON. passwordBusy and sourceBlocked set their
 * own headers first and then hand over to plainError, which writes the status and so must come
 * last.
 */
#include "public-shares/web/plain_answers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace torvex::publicshares::web {

void plainError(base::HTTPResponse& w, std::string_view text, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The status is sent; a failed write has no one left to tell.
  (void)w.Write(std::string(text) + "\n");
}

void jsonAnswer(base::HTTPResponse& w, int status, std::string_view line) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(std::string(line) + "\n");
}

void passwordBusy(base::HTTPResponse& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Retry-After", std::string(kBusyRetryAfter));
  plainError(w, "Serwer sprawdza teraz inne hasła. Spróbuj ponownie za kilka sekund.", 503);
}

void sourceBlocked(base::HTTPResponse& w, base::Duration remaining) {
  // Rounding up keeps a client from returning while still blocked: 1.2 seconds becomes 2. Zero or
  // a negative rest becomes 1, so Retry-After never invites an immediate retry.
  const std::int64_t seconds =
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(remaining).count());
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Retry-After", std::to_string(seconds));
  plainError(w, "Too many failed attempts. Please try again later.", 429);
}

}  // namespace torvex::publicshares::web
