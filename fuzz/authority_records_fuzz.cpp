// Feeds arbitrary bytes to what the authority reads from disk and what the
// link web service receives: the recipient code state and send budget
// readers, the upload receipt and outcome decoders of the status, and both
// projection checks. What a reader accepts must write back to bytes it
// accepts again as the same value; a projection that passes its check must
// still pass after a round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/upload_status.hpp"
#include "public-shares/recipientotp/records.hpp"

namespace {

namespace channel = torvex::publicshares::channel;
namespace otp = torvex::publicshares::recipientotp;
namespace json = torvex::base::json;
using torvex::base::Result;

constexpr std::string_view kChannel = "cccccccc-0000-4000-8000-000000000001";
const std::string kHash(64, 'a');

template <class T, class Parse>
void RoundTrip(std::string_view text, Parse parse, const char* what) {
  Result<T> value = parse(text);
  if (!value) return;
  Result<std::string> again = json::EncodeIndented(*value);
  torvex::fuzz::check(again.has_value(), what);
  Result<T> back = parse(*again + "\n");
  torvex::fuzz::check(back.has_value() && *back == *value, what);
}

template <class P>
void Checked(std::string_view text, const char* what) {
  P p;
  if (json::Decode(text, p, json::Mode::kLenient)) return;
  if (p.Validate()) return;
  Result<std::string> again = json::EncodeCompact(p);
  torvex::fuzz::check(again.has_value(), what);
  P back;
  torvex::fuzz::check(
      !json::Decode(*again, back, json::Mode::kStrict) && back == p && !back.Validate(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      RoundTrip<otp::state>(
          text, [](std::string_view t) { return otp::parseState(t, kChannel, kHash, 5); },
          "recipient code state changed through encoding");
      break;
    case 1:
      RoundTrip<otp::sendBudget>(
          text, [](std::string_view t) { return otp::parseBudget(t, kChannel); },
          "send budget changed through encoding");
      if (Result<otp::sendBudget> b = otp::parseBudget(text, kChannel)) {
        torvex::fuzz::check(!b->validate(kChannel), "a read budget fails the writer's rules");
      }
      break;
    case 2:
      RoundTrip<channel::Accepted>(text, channel::decodeUploadReceipt<channel::Accepted>,
                                   "upload receipt changed through encoding");
      break;
    case 3:
      RoundTrip<channel::uploadOutcome>(text, channel::decodeUploadReceipt<channel::uploadOutcome>,
                                        "upload outcome changed through encoding");
      break;
    case 4:
      Checked<channel::Projection>(text, "share projection changed its verdict");
      break;
    default:
      Checked<channel::UploadProjection>(text, "upload projection changed its verdict");
      break;
  }
  return 0;
}
