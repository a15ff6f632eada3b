/*
 * Forwards to durable::SyncDirectory and hands its error back to the caller unchanged.
 */
#include "internal/fsdurable/syncdir_other.hpp"

#include "internal/durable/syncdir_other.hpp"

namespace torvex::fsdurable {

base::Error SyncDir(const std::string& dir) { return durable::SyncDirectory(dir); }

}  // namespace torvex::fsdurable
