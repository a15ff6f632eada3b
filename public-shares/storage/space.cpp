/*
 * Turns a file system's free block count into bytes and decides whether a request of a given size
 * may go ahead. RequireSpace measures through Available and hands the figure to CheckSpace. A
 * failed measurement and a shortage both wrap ErrUnavailable, so a caller has one error to test
 * for.
 */
#include "public-shares/storage/space.hpp"

#include <sys/statfs.h>

#include <cerrno>
#include <limits>

namespace torvex::publicshares::storage {

const base::Error ErrUnavailable = base::Error::New("public download storage unavailable");

base::Result<FsStats> SystemStatFS(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return base::Fail(base::SystemError("statfs " + path, errno));
  return FsStats{static_cast<std::uint64_t>(fs.f_bavail), static_cast<std::uint64_t>(fs.f_bsize)};
}

base::Result<std::int64_t> Available(const std::string& path, const StatFS& stat) {
  base::Result<FsStats> fs = stat(path);
  if (!fs) return base::Fail(fs.error());
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing first keeps the unsigned product from wrapping: 2^52 blocks of 4096 bytes would
  // multiply to 2^64, which wraps to 0. The zero test guards the division.
  if (fs->block_size != 0 && fs->available_blocks > kMax / fs->block_size) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(fs->available_blocks * fs->block_size);
}

base::Error CheckSpace(std::int64_t available, std::int64_t required) {
  // The reserve is compared before it is subtracted, so a very negative `available` cannot
  // overflow.
  if (required >= 0 && available >= kSpaceReserve && available - kSpaceReserve >= required) {
    return {};
  }
  return base::Wrapf(ErrUnavailable, "{3}: available={0} required={1} reserve={2}", available,
                     required, kSpaceReserve);
}

base::Error RequireSpace(const std::string& path, std::int64_t required, const StatFS& stat) {
  base::Result<std::int64_t> available = Available(path, stat);
  if (!available) {
    return base::Error::Wrapping(ErrUnavailable,
                                 ErrUnavailable.text() + ": " + available.error().text());
  }
  return CheckSpace(*available, required);
}

}  // namespace torvex::publicshares::storage
