// Strict reading of the protocol's JSON: every envelope, payload and result.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::mobile::v1 {

// "unexpected trailing data"
extern const base::Error ErrTrailingData;

// One JSON value into `out` (reset first): a member the record does not
// declare is refused by name, names match exactly or else ignoring case,
// null leaves a record or member at its zero value, numbers must fit their
// member. Only white space may follow the value (else ErrTrailingData);
// empty input gives the reader's end-of-input error.
template <class T>
base::Error decodeStrict(std::string_view bytes, T& out) {
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, out, base::json::Mode::kStrict);
  if (!end) return end.error();
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd) {
    return ErrTrailingData;
  }
  return {};
}

}  // namespace torvex::mobile::v1
