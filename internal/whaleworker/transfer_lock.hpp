// An exclusive lock on a lock file that its holder may remove. A process
// that locked a file which was unlinked meanwhile (or replaced by a new one)
// finds that the path no longer names its file and locks again, so a
// removed lock file never lets two processes in at once.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::whaleworker {

// Waits (polling every 20 ms, until `ctx` ends) for the lock on `path` and
// runs `operation` holding it. When `operation` sets its flag, the lock file
// is unlinked before the lock is let go.
base::Error WithRemovableLock(const base::Context& ctx, const std::string& path,
                              const std::function<base::Error(bool& remove)>& operation);

}  // namespace torvex::whaleworker
