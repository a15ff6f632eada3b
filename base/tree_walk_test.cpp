/*
 * Runs the walk over a small real tree in a temporary directory and checks the visiting order, how
 * errors end it, and what happens when names change underneath it. SetUp builds the tree with a
 * link that leads outside it, and TearDown removes everything. The swap tests change the tree from
 * inside the walk's own callbacks, so the races they stand for happen at a fixed point and not by
 * chance.
 */
#include "base/tree_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace torvex::base {
namespace {

namespace fs = std::filesystem;

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MakeTempDir("tree-walk-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/b/d");
    fs::create_directories(root_ + "/a");
    fs::create_directories(dir_ + "/outside/deep");
    std::ofstream(root_ + "/b/c") << "c";
    std::ofstream(root_ + "/b/d/e") << "e";
    std::ofstream(root_ + "/a.txt") << "a";
    fs::create_directory_symlink(dir_ + "/outside", root_ + "/link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, root_;
};

// "/a" comes before "/a.txt" because a shorter name sorts ahead of a longer one that begins with
// it. The link shows up as an entry of its own, and nothing from outside/deep appears.
TEST_F(TreeWalkTest, RootFirstNamesInOrderLinksNotFollowed) {
  Result<Fd> root = OpenDirNoSymlinks(root_);
  ASSERT_TRUE(root) << root.error().text();
  std::vector<std::string> seen;
  Error err = WalkTree(root->get(), root_, [&](const TreeEntry& e) -> Error {
    std::string kind = S_ISDIR(e.st.st_mode) ? "d" : S_ISLNK(e.st.st_mode) ? "l" : "f";
    seen.push_back(kind + " " + e.path.substr(root_.size()));
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(seen, (std::vector<std::string>{"d ", "d /a", "f /a.txt", "d /b", "f /b/c", "d /b/d",
                                            "f /b/d/e", "l /link"}));
}

TEST_F(TreeWalkTest, VisitorErrorStopsTheWalk) {
  Result<Fd> root = OpenDirNoSymlinks(root_);
  ASSERT_TRUE(root);
  int visits = 0;
  Error err = WalkTree(root->get(), root_, [&](const TreeEntry& e) -> Error {
    ++visits;
    if (e.path == root_ + "/b") return Error::New("stop here");
    return {};
  });
  EXPECT_EQ(err.text(), "stop here");
  // The four visits are the root, a, a.txt and b. The failing visit counts, and the contents of b
  // are never reached.
  EXPECT_EQ(visits, 4);
}

TEST_F(TreeWalkTest, RootsWithALinkOnTheWayAreRefused) {
  // The link is the last component of the first path and a middle one of the second; both must
  // fail with the path named in the error.
  for (const std::string& path : {root_ + "/link", root_ + "/link/deep"}) {
    Result<Fd> fd = OpenDirNoSymlinks(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().text().rfind("open " + path + ": ", 0), 0u) << fd.error().text();
  }
  // A regular file is refused too, since the open asks for a directory.
  EXPECT_FALSE(OpenDirNoSymlinks(root_ + "/a.txt"));
}

TEST_F(TreeWalkTest, ADirectorySwappedBeforeItIsEnteredIsNotEntered) {
  Result<Fd> root = OpenDirNoSymlinks(root_);
  ASSERT_TRUE(root);
  std::vector<std::string> seen;
  TreeWalkOptions options;
  options.before_descend = [&](const std::string& path) {
    // Acts only for b, after its visit and before it is opened. The new b is a real directory, so
    // only the comparison of device and inode can tell it from the old one.
    if (path != root_ + "/b") return;
    fs::rename(root_ + "/b", dir_ + "/moved");
    fs::create_directory(root_ + "/b");
    std::ofstream(root_ + "/b/planted") << "p";
  };
  Error err = WalkTree(
      root->get(), root_,
      [&](const TreeEntry& e) -> Error {
        seen.push_back(e.path);
        return {};
      },
      options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + root_ + "/b: directory was replaced during the walk");
  // b was reported before the swap, and the planted file must not follow it.
  EXPECT_EQ(seen.back(), root_ + "/b");
}

TEST_F(TreeWalkTest, TheDescriptorIsTheInspectedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  Result<Fd> root = OpenDirNoSymlinks(root_);
  ASSERT_TRUE(root);
  // The name is given to another file after the entry was opened; a change
  // through the descriptor still reaches the file that was opened.
  const std::string other = dir_ + "/other";
  std::ofstream(other) << "o";
  Error err = WalkTree(root->get(), root_, [&](const TreeEntry& e) -> Error {
    if (e.path != root_ + "/a.txt") return {};
    Result<OpenedEntry> opened = e.open();
    if (!opened) return opened.error();
    EXPECT_EQ(opened->st.st_ino, e.st.st_ino);
    // Both renames stay inside one temporary directory, so the files keep their inodes and merely
    // trade names.
    fs::rename(root_ + "/a.txt", dir_ + "/a.moved");
    fs::rename(other, root_ + "/a.txt");
    // With an empty path and AT_EMPTY_PATH the change applies to the descriptor itself, so no name
    // is looked up again.
    if (::fchownat(opened->fd.get(), "", 4242, 4242, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return SystemError("fchownat", errno);
    }
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/a.moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  ASSERT_EQ(::lstat((root_ + "/a.txt").c_str(), &st), 0);
  // The file now called a.txt was created by root in this test and must still belong to it.
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace torvex::base
