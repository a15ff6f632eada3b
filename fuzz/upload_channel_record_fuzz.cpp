// Feeds arbitrary bytes to the lenient readers of the channel store that the
// upload side meets: the upload channel record, the slug reservation, the
// accepted receipt and the upload outcome (the purge's checks). What a
// reader accepts must write back, in the store's indented form, to bytes it
// accepts again as the same value, and a status must judge the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/slug_reservation.hpp"
#include "public-shares/channel/upload_record.hpp"

namespace {

namespace channel = torvex::publicshares::channel;
namespace json = torvex::base::json;

template <class T, class Parse>
void RoundTrip(std::string_view text, Parse parse, const char* what) {
  torvex::base::Result<T> value = parse(text);
  if (!value) return;
  torvex::base::Result<std::string> again = json::EncodeIndented(*value);
  torvex::fuzz::check(again.has_value(), what);
  torvex::base::Result<T> back = parse(*again + "\n");
  torvex::fuzz::check(back.has_value() && *back == *value, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip<channel::UploadRecord>(text, channel::parseUploadRecord,
                                       "upload channel record changed through encoding");
      break;
    case 1:
      RoundTrip<channel::slugReservation>(text, channel::parseSlugReservation,
                                          "slug reservation changed through encoding");
      break;
    case 2:
      RoundTrip<channel::Accepted>(text, channel::parseAccepted,
                                   "accepted receipt changed through encoding");
      break;
    default: {
      RoundTrip<channel::uploadOutcome>(text, channel::parseUploadOutcome,
                                        "upload outcome changed through encoding");
      torvex::base::Result<channel::uploadOutcome> outcome = channel::parseUploadOutcome(text);
      if (outcome) {
        channel::uploadOutcome copy;
        copy.setStatus(outcome->status());
        torvex::fuzz::check(copy.status().Valid() == outcome->status().Valid(),
                            "status judged differently after copying");
      }
      break;
    }
  }
  return 0;
}
