// The strict, bounded read of one JSON document, shared by the server's
// requests and the client's answers.
#pragma once

#include <cstddef>
#include <string>

#include "base/bufio.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::publicshares::backchannel {

extern const base::Error ErrPayloadTooLarge;  // "JSON payload is too large"
extern const base::Error ErrTrailingJSON;     // "request contains trailing JSON"

// One JSON value of at most `limit` bytes decoded strictly (unknown
// members refused at every level) into `out`; only white space may follow.
template <class T>
base::Error decodeJSON(const base::ByteSource& reader, T& out, std::size_t limit) {
  base::Result<std::string> text = base::ReadAtMost(reader, limit + 1);
  if (!text) return text.error();
  if (text->size() > limit) return ErrPayloadTooLarge;
  base::Result<std::size_t> end = base::json::DecodeFirst(*text, out);
  if (!end) return end.error();
  if (base::json::InspectTail(*text, *end).kind != base::json::TailKind::kEnd) {
    return ErrTrailingJSON;
  }
  return {};
}

// A reader over bytes already in memory.
base::ByteSource StringSource(std::string_view bytes);

}  // namespace torvex::publicshares::backchannel
