// Feeds arbitrary bytes to the readers of the stored large-file records: the
// generation record, the download cache record and the queue record. What
// the generation reader accepts holds every invariant and reads back the
// same after encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "internal/whaleworker/get_service.hpp"
#include "internal/whaleworker/journal.hpp"
#include "internal/whaleworker/path_queue.hpp"

namespace ww = torvex::whaleworker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<ww::Record> record = ww::DecodeRecord(input);
  if (record) {
    if (ww::validateRecord(*record)) std::abort();
    torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(*record);
    if (!text) std::abort();
    torvex::base::Result<ww::Record> again = ww::DecodeRecord(*text);
    if (!again || !(*again == *record)) std::abort();
  }
  torvex::base::Result<ww::getRecord> get = ww::DecodeGetRecord(input);
  if (get) {
    torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(*get);
    if (!text) std::abort();
    torvex::base::Result<ww::getRecord> again = ww::DecodeGetRecord(*text);
    if (!again || !(*again == *get)) std::abort();
  }
  ww::QueueRecord queue;
  (void)torvex::base::json::Decode(input, queue, torvex::base::json::Mode::kLenient);
  return 0;
}
