/*
 * Refuses a message when InspectTail finds more than its end behind the first JSON value, whose
 * end offset decodeExactlyOne passes in.
 */
#include "pkg/reservation/v1/decode.hpp"

namespace torvex::reservation::v1 {

const base::Error ErrUnexpectedData =
    base::Error::New("reservation protocol: unexpected data after the JSON value");

namespace detail {
base::Error checkTail(std::string_view bytes, std::size_t end) {
  if (base::json::InspectTail(bytes, end).kind != base::json::TailKind::kEnd) {
    return ErrUnexpectedData;
  }
  return {};
}
}  // namespace detail

}  // namespace torvex::reservation::v1
