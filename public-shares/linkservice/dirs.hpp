// Directory chains the service creates for its roots and sockets.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex::publicshares::linkservice {

// Creates `path` and its missing parents, each new directory with exactly
// `mode` (whatever the creation mask) and, when given, the group `group`;
// existing directories are left as they are. Returns the created ones,
// outermost first.
base::Result<std::vector<std::string>> makeDirs(const std::string& path, mode_t mode,
                                                std::optional<gid_t> group = std::nullopt);

}  // namespace torvex::publicshares::linkservice
