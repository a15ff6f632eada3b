/*
 * Pins the reserve arithmetic, the saturation of large block counts and the error texts, first
 * with made-up figures and then on a mounted tmpfs. The made-up figures enter through the StatFS
 * parameter, so those cases do not depend on the machine's disk.
 */
#include "public-shares/storage/space.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "public-shares/storage/testing.hpp"

namespace torvex::publicshares::storage {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The rows sit on both sides of the reserve: exactly 16 MiB admits a request for nothing, one byte
// less does not. A negative request fails even with the largest free space, and the smallest
// `available` fails without overflowing the subtraction.
TEST(CheckSpaceTest, KeepsTheReserveFree) {
  const struct {
    std::int64_t available;
    std::int64_t required;
    bool ok;
  } cases[] = {
      {16 * kMiB, 0, true},
      {16 * kMiB - 1, 0, false},
      {16 * kMiB + 1000, 1000, true},
      {16 * kMiB + 1000, 1001, false},
      {16 * kMiB, -1, false},
      {kMax, -1, false},
      {kMax, kMax - 16 * kMiB, true},
      {kMax, kMax, false},
      {0, 0, false},
      {-1, 0, false},
      {std::numeric_limits<std::int64_t>::min(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.available << " " << c.required);
    base::Error err = CheckSpace(c.available, c.required);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (!c.ok) {
      EXPECT_TRUE(err.is(ErrUnavailable));
      EXPECT_EQ(err.text(), fmt::format("public download storage unavailable: available={} "
                                        "required={} reserve=16777216",
                                        c.available, c.required));
    }
  }
}

// kMax / 4096 blocks is the last count that does not saturate. It yields kMax - 4095, since 2^63 -
// 1 is not a multiple of 4096. One block more makes 2^63 bytes, one past the signed limit.
TEST(AvailableTest, SaturatesAtTheSigned64BitLimit) {
  const struct {
    std::uint64_t blocks;
    std::uint64_t size;
    std::int64_t want;
  } cases[] = {
      {10, 4096, 40960},
      {0, 4096, 0},
      {5, 0, 0},
      {std::uint64_t{1} << 52, 4096, kMax},  // 2^64 bytes
      {static_cast<std::uint64_t>(kMax) / 4096, 4096, kMax / 4096 * 4096},
      {static_cast<std::uint64_t>(kMax) / 4096 + 1, 4096, kMax},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blocks << " x " << c.size);
    StatFS stat = [&](const std::string& path) -> base::Result<FsStats> {
      EXPECT_EQ(path, "/srv/x");
      return FsStats{c.blocks, c.size};
    };
    base::Result<std::int64_t> got = Available("/srv/x", stat);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RequireSpaceTest, MeasurementFailureIsUnavailable) {
  // Nothing is required, so the refusal comes from the failed statfs and not from a shortage.
  base::Error err = RequireSpace("/nonexistent/torvex-space", 0);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.is(ErrUnavailable));
  EXPECT_EQ(err.text(),
            "public download storage unavailable: statfs /nonexistent/torvex-space: No such file "
            "or directory");
  // 2^60 blocks of 2^20 bytes would be 2^80 bytes, so Available saturates at kMax. The largest
  // request that still leaves the reserve then fits exactly.
  StatFS huge = [](const std::string&) -> base::Result<FsStats> {
    return FsStats{std::uint64_t{1} << 60, 1 << 20};
  };
  EXPECT_TRUE(RequireSpace("/any", kMax - 16 * kMiB, huge).ok());
}

// A real, small file system: 32 MiB of tmpfs leaves 16 MiB above the reserve.
TEST(RequireSpaceTest, OnASmallTmpfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempRoot root;
  const std::string mnt = root / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,nr_inodes=2000") != 0) {
    GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
  }
  // All three measurements are taken before the unmount and asserted after it, because a failing
  // ASSERT returns at once and would leave the tmpfs mounted.
  base::Result<std::int64_t> available = Available(mnt);
  base::Error fits = RequireSpace(mnt, 15 * kMiB);
  base::Error too_big = RequireSpace(mnt, 17 * kMiB);
  ::umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(available) << available.error().text();
  EXPECT_EQ(*available, 32 * kMiB);
  EXPECT_TRUE(fits.ok()) << fits.text();
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.is(ErrUnavailable));
  EXPECT_EQ(too_big.text(), fmt::format("public download storage unavailable: available={} "
                                        "required={} reserve=16777216",
                                        32 * kMiB, 17 * kMiB));
}

}  // namespace
}  // namespace torvex::publicshares::storage
