// The link service configuration decoder. The input is the file's bytes;
// an accepted configuration must write and read back to the same text, and
// its endpoints go through the endpoint check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "public-shares/linkservice/config.hpp"

using torvex::publicshares::linkservice::checkEndpoint;
using torvex::publicshares::linkservice::Config;
using torvex::publicshares::linkservice::DecodeConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<Config> config = DecodeConfig(text);
  if (!config) return 0;
  torvex::base::Result<std::string> written = torvex::base::json::EncodeCompact(*config);
  if (!written) std::abort();
  torvex::base::Result<Config> again = DecodeConfig(*written);
  if (!again) std::abort();
  torvex::base::Result<std::string> rewritten = torvex::base::json::EncodeCompact(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  (void)checkEndpoint(config->fastcgi.network, config->fastcgi.address, "not loopback");
  (void)checkEndpoint(config->backchannel.network, config->backchannel.address, "not loopback");
  return 0;
}
