/*
 * Reads the device number and the space and inode counters of the file system that holds a path.
 * Block counts become bytes, and counters that contradict each other count as nothing free.
 */
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <limits>

#include "internal/storagewatch/measure.hpp"

namespace torvex::storagewatch {

namespace {

// Divides before multiplying, since a wrapped product could no longer be recognised: with b =
// 4096, an a of 2^52 or more gives the maximum. The zero test also keeps the division defined.
std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > std::numeric_limits<std::uint64_t>::max() / b) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace

base::Result<std::uint64_t> Native::Device(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  return static_cast<std::uint64_t>(st.st_dev);
}

base::Result<storagewatch::Sample> Native::Sample(const std::string& path) const {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    return base::Fail(base::SystemError("statfs " + path, errno));
  }
  const auto bsize = static_cast<std::uint64_t>(fs.f_bsize);
  const auto blocks = static_cast<std::uint64_t>(fs.f_blocks);
  const auto bavail = static_cast<std::uint64_t>(fs.f_bavail);
  const auto files = static_cast<std::uint64_t>(fs.f_files);
  const auto ffree = static_cast<std::uint64_t>(fs.f_ffree);
  storagewatch::Sample sample;
  sample.Total = SaturatingProduct(blocks, bsize);
  // With 100 blocks in total and 120 available the result is 0, so inconsistent counters read as a
  // full file system.
  sample.Available = bavail > blocks ? 0 : SaturatingProduct(bavail, bsize);
  sample.Files = files;
  sample.FreeFiles = ffree > files ? 0 : ffree;
  return sample;
}

}  // namespace torvex::storagewatch
