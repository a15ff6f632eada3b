// Feeds arbitrary bytes to the readers of the activation store: activation
// records, possession receipts, realm removal fences and session lease
// records. Whatever a strict reader takes must be written and read back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/activation/sessions.hpp"

namespace {

namespace activation = torvex::activation;

template <class T>
void RoundTrip(std::string_view input, std::string_view schema) {
  T value;
  if (activation::decodeStrict(input, schema, value)) return;
  torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(value);
  if (!text) std::abort();
  T again;
  if (activation::decodeStrict(*text, schema, again) || !(again == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<activation::Record>(input, activation::kRecordSchema);
  RoundTrip<activation::Receipt>(input, activation::kReceiptSchema);
  RoundTrip<activation::RealmRemovalFence>(input, activation::kFenceSchema);
  (void)activation::decodeSessionMetadata(input, "session-0123456789abcdef0123456789abcdef");
  return 0;
}
