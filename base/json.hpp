// The JSON codec: records declared once (json_record.hpp), generic values
// (json_value.hpp), strict and lenient reading, and the three writing forms.
//
//   ErrorBody body;
//   if (base::Error err = json::Decode(text, body)) return err;
//   base::Result<std::string> line = json::EncodeCompact(body, json::Html::kKeep);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_canonical.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_value.hpp"
#include "base/json_writer.hpp"

namespace torvex::base::json {

// Decodes the one value of `text` into `out`, which is reset first (a
// top-level null leaves it so). Only white space may follow the value.
// Errors are the reader's; on failure `out` holds what was read so far.
template <class T>
Error Decode(std::string_view text, T& out, Mode mode = Mode::kStrict) {
  if (Error err = CheckValid(text)) return err;
  out = T{};
  Reader in(text, mode);
  return ReadValue(in, out);
}

// Decodes the first value of a stream of values and returns the offset
// just after it; InspectTail tells what follows.
template <class T>
Result<std::size_t> DecodeFirst(std::string_view text, T& out, Mode mode = Mode::kStrict) {
  Result<std::size_t> end = ScanValue(text, 0);
  if (!end) return Fail(end.error());
  out = T{};
  Reader in(text.substr(0, *end), mode);
  if (Error err = ReadValue(in, out)) return Fail(err);
  return *end;
}

// One line: members in declared order, maps by key, Raw compacted.
template <class T>
Result<std::string> EncodeCompact(const T& value, Html html = Html::kEscape) {
  Writer w = Writer::Compact(html);
  WriteValue(w, value);
  return std::move(w).finish();
}

// The stored-record form: two spaces per level, HTML escaping on, Raw
// re-indented. No line feed at the end.
template <class T>
Result<std::string> EncodeIndented(const T& value) {
  Writer w = Writer::Indented();
  WriteValue(w, value);
  return std::move(w).finish();
}

}  // namespace torvex::base::json
