// The small forms the access steps post, and the query values of a share
// address.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"

namespace torvex::publicshares::web {

using FormValues = std::map<std::string, std::vector<std::string>>;

// Largest step form body read.
inline constexpr std::size_t kMaxStepForm = 8192;

// The first value of `name`, or empty.
std::string firstValue(const FormValues& values, std::string_view name);

// The posted fields of a body of `content_type`: an URL-encoded body is
// parsed, any other kind posts no fields. A bad media type, a bad escape
// in the body or in `raw_query` (the address's own query) is an error.
base::Result<FormValues> parseStepForm(std::string_view content_type, std::string_view body,
                                       std::string_view raw_query);

// The posted fields of `r`, the body read up to kMaxStepForm bytes; a
// longer body is an error.
base::Result<FormValues> readStepForm(const base::HTTPRequest& r);

// The query of `r`; one with a bad escape counts as none.
FormValues queryValues(const base::HTTPRequest& r);

// The invitation of a share address: `invite`, or `token` when that is
// empty.
std::string invitationOf(const FormValues& query);

}  // namespace torvex::publicshares::web
