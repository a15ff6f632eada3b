// Urlencoded form bodies.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"

namespace torvex::base {

using FormValues = std::map<std::string, std::vector<std::string>>;

extern const Error ErrNotForm;  // "http: request body is not an urlencoded form"

// The fields of a body of media type "application/x-www-form-urlencoded"
// of at most `limit` bytes. Another or an unparsable Content-Type gives
// ErrNotForm, a longer body ErrBodyTooLarge, a bad escape the query
// parser's error. Query parameters of the URL are not fields.
Result<FormValues> ParseForm(const HTTPRequest& request, std::size_t limit);

}  // namespace torvex::base
