// Feeds arbitrary bytes to the three reservation readers and to the
// projection artifact reader, as the
// serving-state program meets a client's request and a client meets an
// answer. Whatever one of them accepts must write back to bytes that it
// accepts again as the same value, and an accepted result must make a
// batch entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/reservation/v1/batch.hpp"
#include "pkg/reservation/v1/request.hpp"
#include "pkg/reservation/v1/result.hpp"
#include "pkg/reservationprojection/store.hpp"

namespace {

namespace rv = torvex::reservation::v1;
using torvex::fuzz::check;

template <class T, class Parse>
void RoundTrip(const T& value, Parse parse, const char* what) {
  torvex::base::Result<std::string> text = torvex::base::json::EncodeCompact(value);
  check(text.has_value(), what);
  auto again = parse(*text);
  check(again.has_value(), what);
  check(*again == value, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto request = rv::ParseRequest(bytes)) {
    RoundTrip(*request, rv::ParseRequest, "an accepted request does not read back");
  }
  if (auto batch = rv::ParseBatchRequest(bytes)) {
    RoundTrip(*batch, rv::ParseBatchRequest, "an accepted batch request does not read back");
  }
  if (auto result = rv::ParseResult(bytes)) {
    RoundTrip(*result, rv::ParseResult, "an accepted result does not read back");
    const std::string scope(64, '0');
    auto entry = rv::PagedBatchEntry(scope, "", std::nullopt, *result);
    check(entry.has_value(), "an accepted result makes no batch entry");
    check(entry->result.has_value() || entry->chunk.has_value(),
          "a new batch entry carries neither result nor chunk");
  }
  // The projection artifact, as the serving-state program reads back what
  // it stored: what it accepts it writes back to an artifact it accepts.
  constexpr std::string_view kRepo = "0f8fad5b-d9cb-469f-a165-70867728950e";
  if (auto artifact = torvex::reservationprojection::decodeArtifact(bytes, kRepo)) {
    torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(*artifact);
    check(text.has_value(), "an accepted artifact does not encode");
    auto again = torvex::reservationprojection::decodeArtifact(*text, kRepo);
    check(again.has_value() && *again == *artifact, "an accepted artifact does not read back");
  }
  return 0;
}
