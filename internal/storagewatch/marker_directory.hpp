// Looking at the gate's private directories without trusting them.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex::storagewatch {

// At most this many markers are examined.
inline constexpr std::size_t kMaxWriterMarkers = 4096;

// lstat of `path`: nullopt when it is missing, the system's error for any
// other failure.
base::Result<std::optional<struct stat>> lstatIfPresent(const std::string& path);

// A real directory (not a link) with no group or other permission bit.
bool privateDirectory(const struct stat& st);

struct Listing {
  std::vector<std::string> names;  // in directory order, "." and ".." left out
  base::Error read_error;          // a failure other than the end of the directory
  base::Error close_error;
};

// Up to `limit` entry names of the open directory `fd`, which is consumed.
Listing readEntryNames(int fd, std::size_t limit);

}  // namespace torvex::storagewatch
