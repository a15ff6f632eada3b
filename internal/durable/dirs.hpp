// Directory chains.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace torvex::durable {

// Creates `path` and its missing parents with `mode` (subject to the
// creation mask); directories that exist are kept as they are. A path that
// exists as something other than a directory fails with ENOTDIR.
base::Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace torvex::durable
