// What one rotation is asked to do: the settings with their checks and the
// size notation of the callers' options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::svnrotate {

inline constexpr std::int64_t DefaultSizeThreshold = 26843545600;  // 25 GiB
inline constexpr base::Duration DefaultMaxAge = std::chrono::seconds(31536000);  // 365 days

struct Config {
  std::string RepoPath;    // the hot repository, absolute
  std::string ArchiveDir;  // absolute; on the file system of the repository's parent
  std::int64_t SizeThreshold = DefaultSizeThreshold;  // bytes
  base::Duration MaxAge = DefaultMaxAge;              // age of r1
  bool BreakLocks = false;  // rotate even while Subversion locks exist
  std::int64_t DumpDepth = 0;  // also archive a gzip dump of the last this many revisions

  // Checks the settings and stores the cleaned paths back.
  base::Error Validate();
};

// Both paths absolute and different; stores them back cleaned.
base::Error validateSwapPaths(std::string& repo, std::string& archive);
// "<repo> does not look like an SVN repository: ..." unless <repo>/format
// exists (links followed).
base::Error requireRepository(const std::string& repo);

// A positive byte count: a decimal integer, optionally followed by KiB,
// MiB, GiB, TiB, K, M, G or T (powers of 1024, any letter case).
base::Result<std::int64_t> ParseSize(std::string_view text);

}  // namespace torvex::svnrotate
