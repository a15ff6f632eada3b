/*
 * Pins the space calculation, the refusals of a capacity check and one real measurement. The
 * calculation runs on plain numbers, while the measurement needs a small tmpfs whose size is known
 * beforehand. Where mounting is not permitted, that test is skipped and the others still run.
 */
#include "pkg/repoworker/capacity.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/files.hpp"

namespace torvex::repoworker {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMiB = 1024 * 1024;

TEST(RequiredBytesTest, TwiceTheContentAndAMargin) {
  struct Case {
    std::int64_t content;
    std::int64_t want;
  };
  // For 100,000,000 a tenth is below 64 MiB, so the sum is 200,000,000 + 67,108,864 = 267,108,864.
  // Near the top, doubling 2^62 already passes the maximum by one, while doubling kMax / 2 gives
  // kMax - 1 and the margin pushes it over.
  const Case cases[] = {
      {0, 64 * kMiB},
      {1, 2 + 64 * kMiB},
      {100'000'000, 267'108'864},
      // The margin is a tenth of the content once that exceeds 64 MiB.
      {671'088'640, 2 * 671'088'640LL + 67'108'864},
      {671'088'650, 2 * 671'088'650LL + 67'108'865},
      {1'000'000'000, 2'100'000'000},
      {std::int64_t{1} << 62, kMax},
      {kMax / 2, kMax},
      {kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(RequiredBytes(c.content), c.want) << c.content;
}

TEST(FilesystemCapacityTest, RefusesEndedContextBadRootAndNegativeSize) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The ended context is reported first, even with bad arguments.
  base::Result<SpaceCheck> got = FilesystemCapacity("relative").Check(ctx, -1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled)) << got.error().text();

  struct Case {
    const char* root;
    std::int64_t content;
  };
  for (const Case& c : {Case{"", 0}, Case{"tmp", 0}, Case{"/tmp", -1}}) {
    got = FilesystemCapacity(c.root).Check(base::Background(), c.content);
    ASSERT_FALSE(got) << c.root << " " << c.content;
    EXPECT_TRUE(got.error().is(ErrCapacityInvalid));
    EXPECT_EQ(got.error().text(), "capacity root and content size are invalid");
  }

  // An absolute path passes the argument check, so this error comes from statfs and must keep its
  // not-exist identity.
  got = FilesystemCapacity("/nonexistent/torvex-capacity").Check(base::Background(), 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrNotExist)) << got.error().text();
}

// A tmpfs of a known size, mounted for one test.
class SmallFilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("capacity-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // On a skip mounted_ stays false, so TearDown removes the directory without unmounting.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=32m,nr_inodes=2000") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounting comes first, since a directory that is still a mount point cannot be removed.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  bool mounted_ = false;
};

TEST_F(SmallFilesystemTest, MeasuresTheFilesystemOfTheRoot) {
  std::filesystem::create_directories(dir_ + "/repos/deep");
  // The root is cleaned before it is measured.
  base::Result<SpaceCheck> got =
      FilesystemCapacity(dir_ + "//repos/./deep/../").Check(base::Background(), 100'000'000);
  ASSERT_TRUE(got) << got.error().text();
  // A range rather than an exact figure, as the file system may use a little of its own space.
  EXPECT_LE(got->available, 32 * kMiB);
  EXPECT_GT(got->available, 31 * kMiB);
  EXPECT_EQ(got->required, 267'108'864);
}

}  // namespace
}  // namespace torvex::repoworker
