// The content security policy of a page: nothing from outside, only the
// page's own inline stylesheet (and on the upload page its script) by hash.
#pragma once

#include <string>
#include <string_view>

#include "base/http.hpp"

namespace torvex::publicshares::web {

// Standard base64 of the SHA-256 of `text`: 44 characters.
std::string sourceHash(std::string_view text);

// Every page but the upload page, for the exact page CSS.
std::string pagePolicy(std::string_view css);
// The upload page; `script_hash` (sourceHash of the form script) empty once
// the upload is accepted and the page carries no script.
std::string uploadPagePolicy(std::string_view css, std::string_view script_hash);

// Replaces the default policy; before the status is written.
void setPagePolicy(base::HTTPResponse& w, std::string policy);

}  // namespace torvex::publicshares::web
