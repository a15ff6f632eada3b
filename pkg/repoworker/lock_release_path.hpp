// The value rules for a locked path and an observed lock token wherever
// one is stored or accepted.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::repoworker {

// A canonical repository-relative path that cannot leave the repository;
// else "lock release path must be canonical and repository-relative".
base::Error validateLockReleasePath(std::string_view path);

// A token of 1 to 2048 bytes without surrounding white space, NUL, CR or
// LF; else "lock release observed lock ID is invalid".
base::Error validateObservedLockID(std::string_view id);

}  // namespace torvex::repoworker
