/*
 * Weighs the free bytes of a file system against what a content of a given size needs. Check
 * refuses bad input before it touches the disk, then fills both figures of one result. Either
 * figure stops at the largest int64 instead of wrapping, so the caller can compare them directly.
 */
#include "pkg/repoworker/capacity.hpp"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/path.hpp"
#include "internal/durable/dirs.hpp"

namespace torvex::repoworker {

const base::Error ErrCapacityInvalid =
    base::Error::New("capacity root and content size are invalid");

namespace {

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  // Compares with the room left, because a + b could itself overflow. This needs b not negative,
  // or kMaxBytes - b would overflow.
  return a > kMaxBytes - b ? kMaxBytes : a + b;
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  // The zero test comes first to keep the division defined.
  return a != 0 && b > kMaxBytes / a ? kMaxBytes : a * b;
}

std::int64_t RequiredBytes(std::int64_t content_bytes) {
  const std::int64_t margin = std::max(content_bytes / 10, kMinimumRequiredBytes);
  return SaturatingAdd(SaturatingAdd(content_bytes, content_bytes), margin);
}

base::Result<SpaceCheck> FilesystemCapacity::Check(const base::Context& ctx,
                                                   std::int64_t content_bytes) const {
  if (base::Error err = ctx.err()) return base::Fail(err);
  if (Root.empty() || Root.front() != '/' || content_bytes < 0) {
    return base::Fail(ErrCapacityInvalid);
  }
  const std::string root = base::CleanPath(Root);
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0)
    return base::Fail(base::SystemError("statfs " + root, errno));

  SpaceCheck check;
  const auto blocks = static_cast<unsigned long long>(fs.f_bavail);
  const auto block_size = static_cast<unsigned long long>(fs.f_bsize);
  unsigned long long bytes = 0;
  // The product can wrap 64 unsigned bits, or fit there and still exceed int64. Both cases report
  // kMaxBytes, never a small or negative figure.
  if (__builtin_mul_overflow(blocks, block_size, &bytes) ||
      bytes > static_cast<unsigned long long>(kMaxBytes)) {
    check.available = kMaxBytes;
  } else {
    check.available = static_cast<std::int64_t>(bytes);
  }
  check.required = RequiredBytes(content_bytes);
  return check;
}

}  // namespace torvex::repoworker
