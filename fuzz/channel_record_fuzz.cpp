// Feeds arbitrary bytes to the share channel record reader, as the
// serving-state program meets a file of the channel store. A record it
// accepts must write back, in the store's indented form, to bytes that it
// accepts again as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "public-shares/channel/share_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace channel = torvex::publicshares::channel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<channel::Record> record = channel::parseRecord(bytes);
  if (!record) return 0;
  torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(*record);
  torvex::fuzz::check(text.has_value(), "an accepted record does not encode");
  torvex::base::Result<channel::Record> again = channel::parseRecord(*text + "\n");
  torvex::fuzz::check(again.has_value(), "an accepted record does not read back");
  torvex::fuzz::check(*again == *record, "an accepted record reads back changed");
  return 0;
}
