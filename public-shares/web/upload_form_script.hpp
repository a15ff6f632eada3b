// The upload page's form script, inlined into the page and admitted by the
// page's policy through its hash.
#pragma once

#include <string>
#include <string_view>

namespace torvex::publicshares::web {

inline constexpr std::string_view kUploadFormScriptPath = "assets/upload-form.js";

// The script's text as embedded in the program.
std::string_view uploadFormScript();
// Standard base64 (padded) of the SHA-256 of uploadFormScript().
const std::string& uploadFormScriptHash();

}  // namespace torvex::publicshares::web
