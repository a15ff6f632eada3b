// Feeds arbitrary bytes to the large-file frame reader and request decoder.
// A header that reads must fit the limits; a request that decodes must
// validate again, encode and decode to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pkg/vadir/v1/frame.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace v1 = torvex::vadir::v1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  v1::BufferedReader in = v1::BufferedReader::FromBytes(input);
  torvex::base::Result<std::string> header = v1::ReadHeader(in, v1::kRequestMagic);
  if (header) {
    if (header->empty() || header->size() > v1::kHeaderLimit) std::abort();
  }
  // The request decoder also on the raw input, so it is reached without a frame.
  for (std::string_view text : {header ? std::string_view(*header) : std::string_view(), input}) {
    torvex::base::Result<v1::Request> request = v1::ParseRequest(text);
    if (!request) continue;
    if (v1::ValidateRequest(*request)) std::abort();
    torvex::base::Result<std::string> again = torvex::base::json::EncodeCompact(*request);
    if (!again) std::abort();
    torvex::base::Result<v1::Request> reread = v1::ParseRequest(*again);
    if (!reread || !(*reread == *request)) std::abort();
  }
  return 0;
}
