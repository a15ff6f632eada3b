// The path check of one staged payload file of an archive bundle.
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::serverinstall::updater {

// `path` lies below `root` with no link and nothing but directories on the
// way, and is a regular file.
base::Error archiveStagedRegular(const std::string& root, const std::string& path);

}  // namespace torvex::serverinstall::updater
