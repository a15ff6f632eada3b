/*
 * Rebuilds one JSON value as canonical text: it finds the value's end, rejects what follows it,
 * then decodes and rewrites it.
 */
#include "base/json_canonical.hpp"

#include <cstddef>

#include "base/json_reader.hpp"
#include "base/json_value.hpp"
#include "base/json_writer.hpp"

namespace torvex::base::json {

const Error ErrTrailingData = Error::New("trailing data after JSON value");

Result<std::string> Canonical(std::string_view json_text) {
  Result<std::size_t> end = ScanValue(json_text, 0);
  if (!end) return Fail(end.error());
  for (std::size_t i = *end; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail(ErrTrailingData);
  }
  Value value;
  Reader in(json_text.substr(0, *end), Mode::kStrict);
  // take_value reports no errors, which is why ScanValue has to run first.
  in.take_value(value);
  Writer w = Writer::Canonical();
  w.value(value);
  return std::move(w).finish();
}

}  // namespace torvex::base::json
