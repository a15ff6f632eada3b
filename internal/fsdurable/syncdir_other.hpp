// Making a directory's entries durable (the twin of durable::SyncDirectory
// for the stores that flush through this package).
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::fsdurable {

// fsync of the directory; a failure to close it afterwards is ignored.
base::Error SyncDir(const std::string& dir);

}  // namespace torvex::fsdurable
