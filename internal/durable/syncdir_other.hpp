// Making a directory's entries durable.
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::durable {

// fsync of the directory, so that names created, renamed or removed in it
// survive a crash. A failure to close the descriptor afterwards is ignored.
base::Error SyncDirectory(const std::string& dir);

}  // namespace torvex::durable
