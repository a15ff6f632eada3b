// Opening the gate's small state files (the phase record, the installation
// stop) after their status has been examined.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace torvex::storagewatch {

inline constexpr std::size_t kMaxGateFileBytes = 4096;

struct OpenedGateFile {
  std::string text;        // at most kMaxGateFileBytes + 1 bytes
  bool same_file = false;  // the opened file is the one examined
};

// Opens `path`, compares the open file with `examined` (device and inode)
// and, when it is the same, reads at most kMaxGateFileBytes + 1 bytes.
base::Result<OpenedGateFile> OpenExamined(const std::string& path, const struct stat& examined);

}  // namespace torvex::storagewatch
