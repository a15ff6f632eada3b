// The value rules of a locked path and of a Subversion lock token, shared by
// every record that stores one: the view's lock release entries here, the
// server's request and passport records through their own error texts.
#pragma once

#include <string_view>

namespace torvex::clientview {

// 1 to 4096 bytes, no white space at either end, relative, no backslash,
// NUL, CR or LF, already clean, and never leaving the repository.
bool ValidLockPath(std::string_view path);

// 1 to 2048 bytes, no white space at either end, no NUL, CR or LF.
bool ValidObservedLockID(std::string_view id);

}  // namespace torvex::clientview
