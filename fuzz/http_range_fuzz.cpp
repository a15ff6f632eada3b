// Feeds arbitrary bytes to the Range header parser: the first eight bytes
// give the resource size (taken modulo 2^62), the rest is the header value.
// Every range accepted must lie inside the resource and be non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/http_range.hpp"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_range_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  const auto resource = static_cast<std::int64_t>(raw & ((std::uint64_t{1} << 62) - 1));
  std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  torvex::base::Result<std::vector<torvex::base::ByteRange>> ranges =
      torvex::base::ParseRange(value, resource);
  if (!ranges) {
    Check(ranges.error().is(torvex::base::ErrRangeInvalid) ||
              ranges.error().is(torvex::base::ErrRangeNoOverlap),
          "failure of another kind");
    return 0;
  }
  Check(!value.empty() || ranges->empty(), "ranges from an empty value");
  for (const torvex::base::ByteRange& r : *ranges) {
    Check(r.start >= 0 && r.length > 0 && r.start < resource && r.length <= resource - r.start,
          "range outside the resource");
    Check(!r.content_range(resource).empty(), "no Content-Range");
  }
  return 0;
}
