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

// The path cleaned lexically, without looking at the file system: repeated
// slashes, "." and ".." segments and a trailing slash resolved; "" is ".".
std::string CleanPath(const std::string& path);

}  // namespace torvex::durable
