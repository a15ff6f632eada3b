// The value rule for a locked path wherever one is stored or accepted.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::repoworker {

// A canonical repository-relative path that cannot leave the repository;
// else "lock release path must be canonical and repository-relative".
base::Error validateLockReleasePath(std::string_view path);

}  // namespace torvex::repoworker
