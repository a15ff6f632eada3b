#pragma once

#include <sys/stat.h>

namespace torvex::storagewatch {

// A marker is trusted only with exactly one link and the owner and group of
// its directory.
bool writerIdentitySafe(const struct stat& file, const struct stat& parent);

}  // namespace torvex::storagewatch
