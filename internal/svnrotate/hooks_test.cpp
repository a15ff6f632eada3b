/*
 * Tests the blocking hook and the copying of hooks on a real repository in a scratch directory.
 * The fixture creates the repository before each test. Tests then place hooks, call the install,
 * remove and copy functions, and look at contents, inodes and modes on disk. Some also try real
 * commits through svnmucc, so the hook is proven to run and not just to exist.
 */
#include "internal/svnrotate/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::svnrotate {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Scratch;
using testing::WriteText;

// It exits 0, so a commit refused while this is the own hook must have been refused by the block.
constexpr const char* kOwnHook = "#!/bin/sh\n# quota\nexit 0\n";

class BlockHook : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::MakeRepo(repo(), 1), ""); }
  std::string repo() const { return dir_ / "repo"; }
  std::string hook(const std::string& name = kPreCommit) const {
    return repo() + "/hooks/" + name;
  }
  // Tries a commit through the hooks; its standard error.
  testing::Run Commit(const std::string& name) {
    return testing::Tool("svnmucc", {"-m", "x", "--non-interactive", "put", "/dev/null",
                                     "file://" + repo() + "/" + name});
  }
  Scratch dir_;
};

// The own hook has mode 0750 and the block 0755, so the mode checks can tell which of the two is
// in place.
TEST_F(BlockHook, OwnHookIsSavedByLinkAndRestoredByteForByte) {
  WriteText(hook(), kOwnHook, 0750);
  struct stat own {};
  ASSERT_EQ(::lstat(hook().c_str(), &own), 0);

  base::Result<std::string> saved = installBlockHook(repo());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, hook(kSavedPreCommit));
  struct stat kept {}, blocking {};
  ASSERT_EQ(::lstat(saved->c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, own.st_ino);  // the same file, not a copy
  ASSERT_EQ(::lstat(hook().c_str(), &blocking), 0);
  EXPECT_EQ(blocking.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadText(hook()), kBlockHook);
  testing::Run refused = Commit("a");
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("Torvex: repository rotation in progress; commits are blocked"),
            std::string::npos)
      << refused.err;
  // Nothing but the two hooks is left in the directory.
  for (const auto& entry : fs::directory_iterator(repo() + "/hooks")) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }

  // An error converts to true, so ASSERT_FALSE here means that the removal succeeded.
  ASSERT_FALSE(removeBlockHook(repo(), *saved));
  EXPECT_EQ(ReadText(hook()), kOwnHook);
  struct stat back {};
  ASSERT_EQ(::lstat(hook().c_str(), &back), 0);
  // The same inode after the round trip shows that the hook was renamed back and not rewritten.
  EXPECT_EQ(back.st_ino, own.st_ino);
  EXPECT_EQ(back.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(hook(kSavedPreCommit)));
}

TEST_F(BlockHook, NoCommitSlipsThroughWhileHooksAreSwapped) {
  // The own hook refuses everything, so a commit that succeeds met no hook.
  WriteText(hook(), "#!/bin/sh\necho quota exceeded >&2\nexit 1\n", 0755);
  std::atomic<bool> stop{false};
  std::string failure;
  // Installs and removes the block in a tight loop while the main thread commits. On an error it
  // records the text and returns, so a stalled loop shows up as a failed check below.
  std::thread toggler([&] {
    while (!stop) {
      base::Result<std::string> saved = installBlockHook(repo());
      if (!saved) {
        failure = saved.error().text();
        return;
      }
      if (base::Error err = removeBlockHook(repo(), *saved)) {
        failure = err.text();
        return;
      }
    }
  });
  int landed = 0;
  // All 15 commits must be refused, by the own hook or by the block. One that lands would mean
  // that pre-commit was missing for a moment.
  for (int i = 0; i < 15; ++i) {
    if (Commit("race-" + std::to_string(i)).code == 0) ++landed;
  }
  stop = true;
  // `failure` is a plain string written by the thread, so it may be read only after the join.
  toggler.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(landed, 0);
  // The youngest revision is still 1, which confirms from the repository's side that nothing was
  // committed.
  EXPECT_EQ(testing::Youngest(repo()), "1\n");
}

TEST_F(BlockHook, NoOwnHookLeavesNoneBehind) {
  base::Result<std::string> saved = installBlockHook(repo());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, "");
  EXPECT_EQ(ReadText(hook()), kBlockHook);
  ASSERT_FALSE(removeBlockHook(repo(), ""));
  // symlink_status does not follow links, so even a dangling link left at the name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(hook())));
  EXPECT_EQ(Commit("b").code, 0);
}

TEST_F(BlockHook, SymbolicLinkHookStaysALink) {
  // The link's target need not exist, because the test only compares link texts and never runs the
  // hook.
  ASSERT_EQ(::symlink("/usr/local/libexec/torvex/torvex-worker", hook().c_str()), 0);
  base::Result<std::string> saved = installBlockHook(repo());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(fs::read_symlink(*saved), "/usr/local/libexec/torvex/torvex-worker");
  ASSERT_FALSE(removeBlockHook(repo(), *saved));
  EXPECT_EQ(fs::read_symlink(hook()), "/usr/local/libexec/torvex/torvex-worker");
}

// In the first case a saved name exists, and it is refused before the hook's contents are read. In
// the second, pre-commit itself holds the blocking text, so the error names that path instead.
TEST_F(BlockHook, LeftoversOfACrashedRotationAreRefusedUntouched) {
  struct Case {
    std::string name;
    std::function<void()> leave;
    std::string refused_path;
  };
  const std::vector<Case> cases = {
      {"saved hook left",
       [&] {
         WriteText(hook(), kOwnHook, 0755);
         WriteText(hook(kSavedPreCommit), "#!/bin/sh\nexit 0\n", 0755);
       },
       hook(kSavedPreCommit)},
      {"blocking hook left without a saved one",
       [&] { WriteText(hook(), std::string(kBlockHook), 0755); }, hook()},
  };
  for (const Case& c : cases) {
    // The directory is emptied for each case, or the saved hook from the first would also cause
    // the refusal in the second.
    fs::remove_all(repo() + "/hooks");
    fs::create_directories(repo() + "/hooks");
    c.leave();
    const auto before = testing::Snapshot(repo() + "/hooks");
    base::Result<std::string> saved = installBlockHook(repo());
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(),
              c.refused_path + " already exists (crashed rotation?); resolve manually");
    // Equal snapshots show that the refusal came before any temporary file, link or rename was
    // left behind.
    EXPECT_EQ(testing::Snapshot(repo() + "/hooks"), before) << c.name;
  }
}

TEST_F(BlockHook, CopyHooksCarriesOwnHooksAndNotTheBlock) {
  WriteText(hook(), kOwnHook, 0700);
  ASSERT_EQ(::symlink("/usr/local/libexec/torvex/torvex-worker", hook("pre-lock").c_str()), 0);
  WriteText(hook("post-commit"), "#!/bin/sh\n", 0711);
  fs::create_directories(repo() + "/hooks/subdir");
  ASSERT_EQ(::mkfifo(hook("fifo").c_str(), 0600), 0);
  // The block goes in before the copy, so the own hook has to be found under its saved name and
  // renamed on the way.
  base::Result<std::string> saved = installBlockHook(repo());
  ASSERT_TRUE(saved);

  ASSERT_EQ(testing::MakeRepo(dir_ / "new", 0), "");
  // The destination already has a post-commit with other text and mode 0600. The checks for the
  // new text and 0711 prove that the copy replaces both.
  WriteText(dir_ / "new/hooks/post-commit", "from creation\n", 0600);
  base::Error err = copyHooks(repo() + "/hooks", dir_ / "new/hooks");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadText(dir_ / "new/hooks/pre-commit"), kOwnHook);
  // 0700 is the own hook's mode; the block's would be 0755.
  EXPECT_EQ(fs::status(dir_ / "new/hooks/pre-commit").permissions(), fs::perms(0700));
  EXPECT_FALSE(fs::exists(dir_ / "new/hooks/pre-commit.pre-rotate"));
  EXPECT_EQ(fs::read_symlink(dir_ / "new/hooks/pre-lock"), "/usr/local/libexec/torvex/torvex-worker");
  EXPECT_EQ(ReadText(dir_ / "new/hooks/post-commit"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir_ / "new/hooks/post-commit").permissions(), fs::perms(0711));
  EXPECT_FALSE(fs::exists(dir_ / "new/hooks/subdir"));
  // The subdirectory and the FIFO are neither regular files nor links, so copyHooks passes over
  // them.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "new/hooks/fifo")));

  // A missing source copies nothing.
  EXPECT_FALSE(copyHooks(dir_ / "none", dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace torvex::svnrotate
