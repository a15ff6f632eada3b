// Exclusive flock(2) locks on dedicated lock files, serialising the writers
// of a store across processes.
//
// A lock file is created on first use (mode 0600, subject to the creation
// mask) and never removed; its content is never read or written. A symbolic
// link or anything but a regular file in its place is refused, and the
// operation does not run (base::OpenLockFile). The lock
// goes with the open descriptor, so it is released when the holder unlocks,
// closes or dies. Within one process a lock file must not be locked twice:
// the second lock waits for the first.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

// "repository worker lock is busy; retry next scheduled pass"
extern const base::Error ErrFileLockBusy;

// Waits for the lock, polling every 20 ms, until `ctx` ends (then its error,
// and `operation` does not run); runs `operation` while holding it and
// returns its error. The lock file's directory must exist.
base::Error WithFileLockContext(const base::Context& ctx, const std::string& path,
                                const std::function<base::Error()>& operation);

// WithFileLockContext without a bound on the wait.
base::Error WithFileLock(const std::string& path, const std::function<base::Error()>& operation);

// One attempt: a lock held elsewhere gives ErrFileLockBusy and `operation`
// does not run. For maintenance passes that skip their turn.
base::Error TryWithFileLock(const std::string& path, const std::function<base::Error()>& operation);

}  // namespace torvex::repoworker
