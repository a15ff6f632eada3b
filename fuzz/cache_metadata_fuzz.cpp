// Feeds arbitrary bytes to the leaf cache's metadata reader as a lookup
// meets a <key>.json file of at most the size it reads. A record that loads
// must be stored as bytes that load back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "public-shares/cache/metadata.hpp"

namespace {

namespace cache = torvex::publicshares::cache;

constexpr std::string_view kKey = "ab00000000000000000000000000000000000000000000000000000000000001";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cache_metadata_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > cache::kMetadataLimit) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<cache::Metadata> record = cache::ParseMetadata(text, kKey);
  if (!record) {
    Check(record.error().is(cache::ErrMetadataInvalid), "failure of another kind");
    return 0;
  }
  Check(record->Key == kKey && record->Size >= 0 && !record->ExpiresAt.is_zero(),
        "accepted a record that fails a check");
  torvex::base::Result<std::string> stored = cache::EncodeMetadata(*record);
  Check(stored.has_value(), "accepted record does not encode");
  torvex::base::Result<cache::Metadata> back = cache::ParseMetadata(*stored, kKey);
  Check(back.has_value() && *back == *record, "stored record does not read back");
  return 0;
}
