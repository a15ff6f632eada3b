// A context for resident services that ends at the first SIGINT or SIGTERM.
#pragma once

#include "base/context.hpp"

namespace torvex::base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards) and takes them on a watcher thread for the rest of
// the process's life: the first ends the returned context, later ones change
// nothing. Call it from main before any other thread exists; later calls
// return the same context. Children started through Command begin with no
// signal blocked.
Context SignalContext();

}  // namespace torvex::base
