// Guards every swap relies on: the rotate lock of an archive directory, the
// same-file-system test that keeps both renames atomic, the refusal of
// protected archive generations, and the identity of a generation.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::svnrotate {

inline constexpr const char* kRotateLockName = ".rotate.lock";
inline constexpr const char* kArchiveProtectionMarker = ".torvex-archive-protection";

// "archive guard requires absolute generation path"
extern const base::Error ErrArchiveGuardPath;
// "archive generation replacement is not permitted"
extern const base::Error ErrArchiveProtected;

// The rotate lock, held while the descriptor is open; closing it releases.
using heldLock = base::Fd;

// One non-blocking exclusive flock on `path` (base::OpenLockFile: created
// 0600, a link or anything but a regular file refused). Busy or failing: "another rotation appears to be running
// (flock <path>): <cause>".
base::Result<heldLock> acquireLock(const std::string& path);

// Whether both paths (which must exist; links followed) lie on one device.
base::Result<bool> sameFilesystem(const std::string& a, const std::string& b);

// Refuses any path that is not absolute or whose hooks directory holds the
// archive protection marker.
base::Error refuseArchiveGeneration(const std::vector<std::string>& paths);

// The first line of <path>/db/uuid, trimmed; "empty uuid in <path>".
base::Result<std::string> repoUUID(const std::string& path);

// Empty when nothing is at `path`, the UUID of a real directory there, and
// "generation is not a plain directory: <path>" for anything else.
base::Result<std::string> uuidIfPresent(const std::string& path);

}  // namespace torvex::svnrotate
