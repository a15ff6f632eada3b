/*
 * Exercises ConfinedDir on a real temporary tree with a file and links inside the root and a file
 * beside it. The tests cover permitted paths, escapes, symlinks and changes in turn. Results are
 * checked both through the returned errors and by looking at the disk with ordinary calls, so a
 * refused operation that still had an effect would be noticed.
 */
#include "base/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace torvex::base {
namespace {

// root/            the confined directory
//   sub/file       "inside"
//   link -> sub    a symlink that stays inside
//   out -> ../outside
// outside          "secret", beside the root
class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> d = MakeTempDir("confined-test-");
    ASSERT_TRUE(d.has_value());
    base_ = *d;
    root_ = base_ + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0700), 0);
    put(root_ + "/sub/file", "inside");
    put(base_ + "/outside", "secret");
    ASSERT_EQ(::symlink("sub", (root_ + "/link").c_str()), 0);
    // A link target is relative to the directory holding the link, so root/out leads to the file
    // beside the root.
    ASSERT_EQ(::symlink("../outside", (root_ + "/out").c_str()), 0);
    Result<ConfinedDir> dir = ConfinedDir::Open(root_);
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    // ConfinedDir has no public constructor, so the fixture holds an optional and fills it once
    // Open succeeds.
    dir_.emplace(std::move(*dir));
  }
  void TearDown() override {
    // The error_code overload reports a failed cleanup here instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  static void put(const std::string& path, std::string_view bytes) {
    Result<Fd> f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(WriteAll(f->get(), bytes).ok());
  }
  // lstat looks at the entry itself, so a symlink counts as existing whatever its target, and a
  // removed link is told apart from a removed target.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string base_, root_;
  std::optional<ConfinedDir> dir_;
};

TEST_F(ConfinedDirTest, OpensAndStatsInside) {
  // A ".." is fine as long as the walk stays at or below the root: "sub/../sub/file" goes down,
  // back to the root and down again.
  for (std::string path : {"sub/file", "./sub/file", "sub/../sub/file", "sub//file"}) {
    Result<Fd> f = dir_->open(path, O_RDONLY);
    ASSERT_TRUE(f.has_value()) << path << ": " << f.error().text();
    EXPECT_EQ(*ReadAll(f->get(), 100), "inside");
    // The test passes only O_RDONLY, so the flag must come from OpenBeneath.
    EXPECT_EQ(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  Result<struct stat> st = dir_->stat("sub");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  Result<Fd> created = dir_->open("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // A umask of 022 leaves 0640 unchanged, so the requested bits show up as given.
  EXPECT_EQ(dir_->stat("sub/new")->st_mode & 0777, 0640u);
}

TEST_F(ConfinedDirTest, RefusesEscapes) {
  std::string outside = base_ + "/outside";
  // The second path climbs from sub to the root and then above it. The third names an existing
  // file by its absolute path, so the refusal can't be mistaken for a missing file.
  for (std::string path : {"../outside", "sub/../../outside", outside.c_str(), "/etc/passwd"}) {
    Result<Fd> f = dir_->open(path, O_RDONLY);
    ASSERT_FALSE(f.has_value()) << path;
    EXPECT_TRUE(f.error().is(ErrPathEscapes)) << f.error().text();
    EXPECT_EQ(f.error().text(), "open " + path + ": path escapes from parent");
    EXPECT_TRUE(dir_->stat(path).error().is(ErrPathEscapes)) << path;
  }
  // Here the parent is ".." and the name "made", so the refusal comes while the parent is opened
  // and mkdirat isn't reached.
  EXPECT_TRUE(dir_->mkdir("../made", 0700).is(ErrPathEscapes));
  EXPECT_TRUE(dir_->mkdir("/tmp/made-by-confined-test", 0700).is(ErrPathEscapes));
  EXPECT_TRUE(dir_->unlink("../outside").is(ErrPathEscapes));
  // One end is inside in each rename, so source and target are both shown to be checked.
  EXPECT_TRUE(dir_->rename("sub/file", "../stolen").is(ErrPathEscapes));
  EXPECT_TRUE(dir_->rename("../outside", "taken").is(ErrPathEscapes));
  // The error alone doesn't prove that nothing happened, so the disk is checked too.
  EXPECT_FALSE(exists(base_ + "/made"));
  EXPECT_FALSE(exists("/tmp/made-by-confined-test"));
  EXPECT_TRUE(exists(outside));
  EXPECT_FALSE(exists(base_ + "/stolen"));
}

TEST_F(ConfinedDirTest, RefusesSymlinksEvenInside) {
  for (std::string path : {"link/file", "link", "out", "sub/../link/file"}) {
    Result<Fd> f = dir_->open(path, O_RDONLY);
    ASSERT_FALSE(f.has_value()) << path;
    // "out" also leads out of the root but gives ELOOP, not an escape: the walk stops at the link
    // before its target is followed.
    EXPECT_EQ(ErrnoOf(f.error()), ELOOP) << f.error().text();
    EXPECT_FALSE(dir_->stat(path).has_value()) << path;
  }
  EXPECT_EQ(ErrnoOf(dir_->mkdir("link/new", 0700)), ELOOP);
  // Had the link been followed, the directory would have appeared here.
  EXPECT_FALSE(exists(root_ + "/sub/new"));
  // Creating through a final symlink would write outside.
  EXPECT_FALSE(dir_->open("out", O_WRONLY | O_CREAT, 0600).has_value());
}

TEST_F(ConfinedDirTest, ChangesInside) {
  ASSERT_TRUE(dir_->mkdir("sub/d", 0700).ok());
  EXPECT_TRUE(dir_->mkdir("sub/d", 0700).is(ErrExist));
  ASSERT_TRUE(dir_->rename("sub/file", "sub/d/moved").ok());
  EXPECT_TRUE(exists(root_ + "/sub/d/moved"));
  EXPECT_FALSE(exists(root_ + "/sub/file"));
  ASSERT_TRUE(dir_->unlink("sub/d/moved").ok());
  EXPECT_FALSE(exists(root_ + "/sub/d/moved"));
  // The second removal finds the parent but no entry, so the error comes from unlinkat.
  EXPECT_TRUE(dir_->unlink("sub/d/moved").is(ErrNotExist));
  // Unlinking a symlink removes the link, never its target.
  ASSERT_TRUE(dir_->unlink("out").ok());
  EXPECT_FALSE(exists(root_ + "/out"));
  EXPECT_TRUE(exists(base_ + "/outside"));
  // OpenParent rejects these with EINVAL, since none ends in a usable name; "sub/.." splits into
  // "sub" and "..".
  for (std::string bad : {"", ".", "sub/.."}) EXPECT_FALSE(dir_->mkdir(bad, 0700).ok()) << bad;
}

}  // namespace
}  // namespace torvex::base
