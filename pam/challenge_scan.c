/*
 * Walks the reply line by line and decodes the first matching value straight into the caller's
 * buffer, without needing a terminated input.
 */
#include "challenge_scan.h"

#include <string.h>

static const char kValuePrefix[] = "value challenge ";

size_t torvex_find_challenge(const char *reply, size_t len, char *out) {
  const size_t prefix = sizeof kValuePrefix - 1;
  size_t at = 0;
  out[0] = '\0';
  while (at < len) {
    const char *nl = memchr(reply + at, '\n', len - at);
    const size_t end = nl != NULL ? (size_t)(nl - reply) : len;
    if (end - at >= prefix && memcmp(reply + at, kValuePrefix, prefix) == 0) {
      size_t n = 0;
      for (size_t i = at + prefix; i < end; i++) {
        char c = reply[i];
        if (c == '\\' && i + 1 < end && reply[i + 1] == 'n') {
          c = '\n';
          i++;
        }
        /* Keeps one byte for the terminator: 1023 decoded bytes fit, and the next one empties
           `out` and refuses the value. */
        if (n + 1 >= TORVEX_CHALLENGE_LIMIT) {
          out[0] = '\0';
          return 0;
        }
        out[n++] = c;
      }
      out[n] = '\0';
      return n;
    }
    at = end + 1;
  }
  return 0;
}
