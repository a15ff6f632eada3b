// Feeds arbitrary bytes, as a device's key push, to the push decoder: it
// reads at most 65,536 bytes, never past the first whole JSON value, and
// what it accepts encodes back to the same three members.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/servertool/mobile_worker.hpp"

namespace st = torvex::servertool;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
  torvex::base::Result<st::MobileOnboardPushPayload> push = st::decodeMobileOnboardPush(
      [&](char* buf, std::size_t want) -> torvex::base::Result<std::size_t> {
        const std::size_t n = std::min({want, size - at, chunk});
        std::memcpy(buf, data + at, n);
        at += n;
        return n;
      });
  check(at <= st::kMobilePushLimit, "read past the limit");
  if (!push) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), at);
  check(torvex::base::json::ScanValue(text).has_value(), "accepted without a whole value");
  torvex::base::Result<std::string> line = torvex::base::json::EncodeCompact(*push);
  check(line.has_value(), "accepted push does not encode");
  st::MobileOnboardPushPayload again;
  check(!torvex::base::json::Decode(*line, again), "encoded push does not decode");
  check(again.token == push->token && again.public_key == push->public_key &&
            again.fingerprint == push->fingerprint,
        "push does not read back");
  return 0;
}
