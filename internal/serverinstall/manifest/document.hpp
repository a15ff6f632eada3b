// Decoding of a published release document into its record.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::serverinstall::manifest {

namespace detail {
// The judgement of what follows the document's value at `end`: nothing but
// white space, a second value ("document contains trailing JSON value") or
// anything else ("document contains trailing data: <why>").
base::Error CheckTrailing(std::string_view text, std::size_t end);
}  // namespace detail

// One JSON value, read strictly (a member the record lacks is refused), after
// an optional UTF-8 byte order mark; only white space may follow it.
template <class T>
base::Error DecodeDocument(std::string_view bytes, T& out) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, out, base::json::Mode::kStrict);
  if (!end) return end.error();
  return detail::CheckTrailing(bytes, *end);
}

}  // namespace torvex::serverinstall::manifest
