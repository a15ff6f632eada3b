// Free space of a file system against the space an operation needs.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

// At least this much is required, whatever the content size: 64 MiB.
inline constexpr std::int64_t kMinimumRequiredBytes = 64LL * 1024 * 1024;

// "capacity root and content size are invalid"
extern const base::Error ErrCapacityInvalid;

struct SpaceCheck {
  std::int64_t available = 0;  // bytes free for unprivileged writers
  std::int64_t required = 0;   // bytes an operation of the content size needs
};

class CapacityChecker {
 public:
  virtual ~CapacityChecker() = default;
  virtual base::Result<SpaceCheck> Check(const base::Context& ctx,
                                         std::int64_t content_bytes) const = 0;
};

// Sums and products of byte counts (not negative) that stop at the largest
// int64 instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t SaturatingMul(std::int64_t a, std::int64_t b);

// What a content of `content_bytes` (not negative) needs: twice the content
// plus a margin of a tenth of it, the margin at least kMinimumRequiredBytes,
// saturating at the largest int64.
std::int64_t RequiredBytes(std::int64_t content_bytes);

// Measures the file system that holds `Root` with statfs(2).
class FilesystemCapacity final : public CapacityChecker {
 public:
  FilesystemCapacity() = default;
  explicit FilesystemCapacity(std::string root) : Root(std::move(root)) {}

  // The context's error when it has ended; ErrCapacityInvalid for a relative
  // Root or a negative size; statfs's error unchanged. The caller decides:
  // available below required is too little.
  base::Result<SpaceCheck> Check(const base::Context& ctx,
                                 std::int64_t content_bytes) const override;

  std::string Root;  // absolute
};

}  // namespace torvex::repoworker
