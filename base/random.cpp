/*
 * Fills a string with random bytes from OpenSSL, giving an error rather than a partly filled
 * string when a draw fails.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto.hpp"

namespace torvex::base {

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length, so larger requests go in several draws.
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Fail(OpenSslError("random source"));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

}  // namespace torvex::base
