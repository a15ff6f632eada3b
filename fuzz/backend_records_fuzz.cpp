// Feeds arbitrary bytes to the lenient readers of the repository backend's
// creation and deletion records. Whatever they take must be written and
// read back to the same record, or refused by the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/repoworker/durable_backend.hpp"

namespace {

namespace repoworker = torvex::repoworker;

template <class Record>
void RoundTrip(std::string_view input, torvex::base::Error (*decode)(std::string_view, Record&),
               torvex::base::Result<std::string> (*encode)(const Record&)) {
  Record record;
  if (decode(input, record)) return;
  torvex::base::Result<std::string> text = encode(record);
  if (!text) return;  // the writer's own read-back check refused it
  Record again;
  if (decode(*text, again) || !(again == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<repoworker::CreationRecord>(input, &repoworker::DecodeCreationRecord,
                                        &repoworker::EncodeCreationRecord);
  RoundTrip<repoworker::DeletionRecord>(input, &repoworker::DecodeDeletionRecord,
                                        &repoworker::EncodeDeletionRecord);
  return 0;
}
