// The canonical form of a JSON value, whose bytes stand for the value in
// digests: two texts that differ only in member order, white space or
// string escaping give the same bytes; a number written differently does not.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base::json {

// "trailing data after JSON value"
extern const Error ErrTrailingData;

// Decodes the one value of `json_text` and writes it compact: object
// members sorted by name in byte order (of repeated names the last value),
// numbers exactly as written, strings with the writer's escapes and HTML
// escaping, no white space. Anything but white space after the value gives
// ErrTrailingData; a text that does not decode gives the reader's error.
Result<std::string> Canonical(std::string_view json_text);

}  // namespace torvex::base::json
