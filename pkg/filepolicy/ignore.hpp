// The files a user's tools leave behind that a loaded history drops: editor
// and office lock files, backups, build output, operating system litter.
#pragma once

#include <span>
#include <string_view>

namespace torvex::filepolicy {

// Each pattern is "**/" and a name glob that matches at any depth; a
// matched directory goes with everything below it.
std::span<const std::string_view> BuiltinIgnorePatterns();

}  // namespace torvex::filepolicy
