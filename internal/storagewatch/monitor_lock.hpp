// A one-shot exclusive lock on a private lock file, for locks that must not
// wait: the capacity run's capacity.lock, a mobile request's ledger lock.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::storagewatch {

// Opens `path` with base::OpenLockFile (created 0600 when missing, a link
// or anything but a regular file refused; the directory must exist),
// requires no group or other permission bit ("unsafe capacity monitor
// lock") and takes one
// non-blocking exclusive flock, whose failure is returned as it is. The
// lock lasts until the returned file is closed.
base::Result<base::Fd> Lock(const std::string& path);

}  // namespace torvex::storagewatch
