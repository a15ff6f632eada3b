// Free-space checks for public download storage: 16 MiB always stay free.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace torvex::publicshares::storage {

extern const base::Error ErrUnavailable;  // "public download storage unavailable"

inline constexpr std::int64_t kSpaceReserve = 16 * 1024 * 1024;

// A file system's blocks available to unprivileged users and its block size.
struct FsStats {
  std::uint64_t available_blocks = 0;
  std::uint64_t block_size = 0;
};
using StatFS = std::function<base::Result<FsStats>(const std::string& path)>;
// statfs(2).
base::Result<FsStats> SystemStatFS(const std::string& path);

// Bytes available to unprivileged users on the file system of `path`,
// saturating at the largest signed 64-bit value.
base::Result<std::int64_t> Available(const std::string& path, const StatFS& stat = SystemStatFS);

// Succeeds when `required` is not negative and fits in `available` with the
// reserve left over; otherwise wraps ErrUnavailable with the figures.
base::Error CheckSpace(std::int64_t available, std::int64_t required);

// Available, measured now, then CheckSpace.
base::Error RequireSpace(const std::string& path, std::int64_t required,
                         const StatFS& stat = SystemStatFS);

}  // namespace torvex::publicshares::storage
