/*
 * Runs Verify on a real temporary directory with one file of mode 0600, made anew for each test
 * and removed after it. The tests vary the mode, the kind of path or the owner, and pose as
 * another user by replacing the global `effectiveUID`.
 */
#include "pkg/privatefile/privatefile_unix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"

namespace torvex::privatefile {
namespace {

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("private-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    file_ = dir_ + "/secret";
    std::ofstream(file_) << "pepper";
    ::chmod(file_.c_str(), 0600);
  }
  void TearDown() override {
    // The global outlives the fixture, so a replacement left behind would decide the results of
    // later tests.
    effectiveUID = [] { return ::geteuid(); };
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string file_;
};

TEST_F(VerifyTest, PrivateFilesAndDirectoriesOfTheCaller) {
  effectiveUID = [] { return ::geteuid(); };
  EXPECT_FALSE(Verify(file_));
  EXPECT_FALSE(Verify(dir_));
}

TEST_F(VerifyTest, GroupOrOtherBitsAreRefused) {
  // The last mode is 0701: execute permission for others is enough for a refusal.
  for (mode_t mode : {0640, 0604, 0700 | 0001}) {
    ::chmod(file_.c_str(), mode);
    base::Error err = Verify(file_);
    EXPECT_TRUE(err.is(ErrNotPrivate)) << err.text();
    char want[8];
    std::snprintf(want, sizeof want, "0%o", static_cast<unsigned>(mode));
    EXPECT_EQ(err.text(),
              "path is not private to the current user: " + file_ + " has mode " + want);
  }
}

TEST_F(VerifyTest, SymbolicLinkIsRefusedNotFollowed) {
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  base::Error err = Verify(link);
  EXPECT_TRUE(err.is(ErrNotPrivate));
  // 0777 is the mode of the link itself. The file behind it has 0600 and would pass, so this shows
  // that the link was not followed.
  EXPECT_EQ(err.text(), "path is not private to the current user: " + link + " has mode 0777");
}

TEST_F(VerifyTest, OwnerMatters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_EQ(::chown(file_.c_str(), 4242, 4242), 0);
  // The superuser accepts any owner.
  EXPECT_FALSE(Verify(file_));
  // Posing as uid 1000 ends the superuser's exemption, so the owner 4242 now counts.
  effectiveUID = [] { return static_cast<uid_t>(1000); };
  base::Error err = Verify(file_);
  EXPECT_TRUE(err.is(ErrNotPrivate));
  EXPECT_EQ(err.text(),
            "path is not private to the current user: " + file_ + " is owned by uid 4242");
  ASSERT_EQ(::chown(file_.c_str(), 1000, 1000), 0);
  EXPECT_FALSE(Verify(file_));
}

// A failed lstat must stay recognisable as a system error and not look like a refusal.
TEST_F(VerifyTest, MissingPathIsTheSystemError) {
  base::Error err = Verify(dir_ + "/missing");
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  EXPECT_FALSE(err.is(ErrNotPrivate));
}

}  // namespace
}  // namespace torvex::privatefile
