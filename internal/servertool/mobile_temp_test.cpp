/*
 * Runs the TMPDIR switch against real directories and checks both the outcome and what the process
 * environment holds afterwards. The fixture gives each test a directory of its own and puts the
 * caller's TMPDIR back, which the tests overwrite freely. The last test mounts a tiny tmpfs to get
 * a file system that is really full, so it needs root and is skipped otherwise.
 */
#include "internal/servertool/mobile_temp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

class MobileTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before a test body can change it; an empty saved_ makes TearDown unset the variable
    // instead of setting it to "".
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    base::Result<std::string> dir = base::MakeTempDir("mobile-temp-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(MobileTempTest, EmptyRootChangesNothing) {
  ::setenv("TMPDIR", "/inherited", 1);
  auto restore = prepareMobileTemp("");
  ASSERT_TRUE(restore);
  EXPECT_STREQ(std::getenv("TMPDIR"), "/inherited");
  (*restore)();
  EXPECT_STREQ(std::getenv("TMPDIR"), "/inherited");
}

TEST_F(MobileTempTest, SetsAndRestoresTmpdir) {
  const std::string root = dir_ + "/temp";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ::unsetenv("TMPDIR");
  // The "/./" suffix checks that TMPDIR receives the cleaned path, equal to root, and not the
  // argument as typed.
  auto restore = prepareMobileTemp(root + "/./");
  ASSERT_TRUE(restore) << restore.error().text();
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), root);
  EXPECT_TRUE(fs::is_empty(root)) << "probe left behind";
  (*restore)();
  EXPECT_EQ(std::getenv("TMPDIR"), nullptr);

  ::setenv("TMPDIR", "/before", 1);
  restore = prepareMobileTemp(root);
  ASSERT_TRUE(restore);
  (*restore)();
  EXPECT_STREQ(std::getenv("TMPDIR"), "/before");
}

TEST_F(MobileTempTest, Refusals) {
  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask: with 077, a request for 0750 would give 0700 and the case
  // would pass the check. chmod sets the bits exactly.
  ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
  const std::string priv = dir_ + "/private";
  ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(priv.c_str(), link.c_str()), 0);
  std::ofstream(dir_ + "/file") << "x";
  ::chmod((dir_ + "/file").c_str(), 0600);
  struct Case {
    std::string root, error;
  };
  // "/.." is refused with the text for "/", since the check looks at the cleaned path. TMPDIR is
  // set anew for each case, so a change by one cannot hide in the next.
  for (const Case& c : std::vector<Case>{
           {"relative", "must be an absolute dedicated directory"},
           {"/", "must be an absolute dedicated directory"},
           {"/..", "must be an absolute dedicated directory"},
           {open, open + " must be a private directory (0700), not a symlink"},
           {link, link + " must be a private directory (0700), not a symlink"},
           {dir_ + "/file", dir_ + "/file must be a private directory (0700), not a symlink"},
           {dir_ + "/missing", "lstat " + dir_ + "/missing: No such file or directory"}}) {
    ::setenv("TMPDIR", "/kept", 1);
    auto restore = prepareMobileTemp(c.root);
    ASSERT_FALSE(restore) << c.root;
    EXPECT_EQ(restore.error().text(), c.error);
    EXPECT_STREQ(std::getenv("TMPDIR"), "/kept");
  }
}

TEST_F(MobileTempTest, FullFileSystemIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string root = dir_ + "/full";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=4"),
            0);
  ::chmod(root.c_str(), 0700);
  // Destroyed when the test body ends, which is before TearDown, so remove_all finds the directory
  // unmounted.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  // Use up the inodes.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::open((root + "/fill" + std::to_string(i)).c_str(),
                          O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  const int probe = ::open((root + "/probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // Saved at once, because a later call may overwrite errno before it is compared.
  const int probe_errno = errno;
  ASSERT_LT(probe, 0) << "the tmpfs is not full";
  EXPECT_EQ(probe_errno, ENOSPC);
  auto restore = prepareMobileTemp(root);
  ASSERT_TRUE(restore) << restore.error().text();
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), root);
}

}  // namespace
}  // namespace torvex::servertool
