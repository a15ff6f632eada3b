// Installing one file: the verified copy-and-rename of the transaction and
// of restores, the plain one of the sshd_config restore, and their parts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace torvex::serverinstall::updater {

// "." + base name + ".torvex-install." + pid + "." + random + ".tmp" in
// the destination's directory; the random part keeps others from planting
// something under the name first.
base::Result<std::string> tempInstallPath(const std::string& destination);
// Test seam: when set, replaces the random part of tempInstallPath.
inline std::function<std::string()> tempInstallRandom;

// Removes what an installation killed part way left beside `destination`:
// names of the tempInstallPath form for it (any pid, any random part).
// Only names are removed; nothing is followed.
void removeStaleInstallTemps(const std::string& destination);

// The lexically cleaned target without leading "/"; "target" when nothing
// remains.
std::string cleanBackupRel(std::string_view target);

// Opens `path` for reading, never through a final link and never blocking
// on a FIFO; it must be a regular file.
base::Result<base::Fd> openRegularSource(const std::string& path);

// Plain installation, for the purge's sshd_config restore: copy to a fresh
// temporary file with `mode` (zero: the source's mode bits) and rename it
// over the destination.
base::Error installFile(const std::string& source, const std::string& destination, mode_t mode);

// open, fsync, close.
base::Error syncInstalledFile(const std::string& path);

// "verify mode on %s: got %s want %s" when the path's own mode bits differ.
base::Error verifyInstalledMode(const std::string& path, mode_t want);

}  // namespace torvex::serverinstall::updater
