// Strict reading of one protocol message.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::reservation::v1 {

// Refused when anything but white space follows the message.
extern const base::Error ErrUnexpectedData;

namespace detail {
[[nodiscard]] base::Error checkTail(std::string_view bytes, std::size_t end);
}  // namespace detail

// Exactly one JSON value with unknown members refused; the decoder's own
// errors come back unchanged.
template <class T>
[[nodiscard]] base::Error decodeExactlyOne(std::string_view bytes, T& target) {
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, target, base::json::Mode::kStrict);
  if (!end) return end.error();
  return detail::checkTail(bytes, *end);
}

}  // namespace torvex::reservation::v1
