// Opening the dedicated files that flock(2) locks are taken on.
//
// Lock files sit in directories that unprivileged accounts write, and root
// takes some of these locks too: a symbolic link planted in place of one
// must not send root's open (and its O_CREAT) elsewhere, and a FIFO or a
// device must neither hang the open nor be locked. Both are refused with
// the path named.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::base {

// Opens the lock file `path` for reading and writing, creating it with
// `mode` (subject to the creation mask) when it is missing. Refusals:
// "<path>: lock file is a symbolic link" (with the ELOOP of the open
// underneath) and "<path>: lock file is not a regular file"; other failures
// are the open's ("open <path>: ...").
Result<Fd> OpenLockFile(const std::string& path, mode_t mode = 0600);

// OpenLockFile for a lock file that must exist already: a missing one is
// the open's ErrNotExist.
Result<Fd> OpenExistingLockFile(const std::string& path);

}  // namespace torvex::base
