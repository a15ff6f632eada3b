// The file name an uploader sent, as the quarantine records it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::publicshares::intake {

// The name trimmed of surrounding white space: refused with ErrName when it
// holds a control character or a bidirectional control anywhere, or when the
// trimmed name is not 1 to 512 bytes of valid UTF-8, or holds "/", "\" or "..".
[[nodiscard]] base::Result<std::string> boundedOriginalName(std::string_view name);

}  // namespace torvex::publicshares::intake
