// Feeds arbitrary bytes to the tunnel session reader, whole and in small
// pieces. A session it takes must validate and read back the same from its
// own encoding, and both readings must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pkg/deploy/session.hpp"

namespace deploy = torvex::deploy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<deploy::TunnelSession> whole = deploy::DecodeTunnelSessionBytes(input);

  std::size_t at = 0;
  torvex::base::Result<deploy::TunnelSession> pieces = deploy::DecodeTunnelSession(
      [&](char* buf, std::size_t n) -> torvex::base::Result<std::size_t> {
        const std::size_t take = std::min({n, std::size_t{3}, input.size() - at});
        input.copy(buf, take, at);
        at += take;
        return take;
      });
  // Only the first 16 KiB are read from a source.
  if (input.size() <= deploy::kTunnelSessionLimit && bool(whole) != bool(pieces)) std::abort();
  if (!pieces) return 0;
  if (pieces->Validate()) std::abort();
  torvex::base::Result<std::string> text = torvex::base::json::EncodeCompact(*pieces);
  if (!text) std::abort();
  torvex::base::Result<deploy::TunnelSession> again = deploy::DecodeTunnelSessionBytes(*text);
  if (!again || !(*again == *pieces)) std::abort();
  return 0;
}
