/*
 * Runs the block and restore steps against a real repository that svnadmin creates in a temporary
 * directory. Each test drives ServerEffects through the fixture's prepare and restore, then judges
 * the outcome by the hooks directory, by real commits or by running the hook script itself.
 * Together they cover unusual operation ids, hooks that are links, stops halfway through, refusals
 * and file ownership. The tests rely on a new repository having templates but no active pre-commit
 * hook.
 */
#include "pkg/repoworker/commit_block.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "pkg/repoworker/repository_ownership_unix.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::RunTool;
using testing::WriteText;

constexpr const char* kRepo = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kOp = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr const char* kOtherOp = "7b1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

class CommitBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("commit-block-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    effects_.SVNAdmin = testing::kSvnadmin;
    effects_.RepositoriesRoot = dir_ + "/repos";
    // svnadmin creates the repository directory but not its parents, so the root has to be there
    // first.
    std::filesystem::create_directories(effects_.RepositoriesRoot);
    ASSERT_EQ(RunTool(testing::kSvnadmin, {"create", repo()}).exit_code, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string repo() const { return effects_.RepositoriesRoot + "/" + kRepo; }
  [[nodiscard]] std::string hook() const { return repo() + "/hooks/pre-commit"; }
  [[nodiscard]] std::string backup(const std::string& op = kOp) const {
    return repo() + "/hooks/" + deletionHookBackupName(op);
  }
  // The hooks directory's entries that the steps make or keep.
  [[nodiscard]] std::set<std::string> hookNames() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(repo() + "/hooks")) {
      const std::string n = e.path().filename().string();
      // svnadmin create fills the directory with .tmpl samples, which Subversion does not run and
      // the steps leave alone.
      if (!n.ends_with(".tmpl")) out.insert(n);
    }
    return out;
  }
  // A base::Error is true when it holds a failure, the reverse of a base::Result, so
  // ASSERT_FALSE(prepare()) means that the step succeeded.
  base::Error prepare(const std::string& op = kOp) {
    return effects_.PrepareDelete(base::Background(), kRepo, op);
  }
  base::Error restore(const std::string& op = kOp) {
    return effects_.RestoreDelete(base::Background(), kRepo, op);
  }
  // A commit through the file:// road, which runs the repository's hooks.
  testing::ToolRun commit() {
    // The counter gives each commit a new directory, /d1, then /d2, so that a refusal comes from
    // the hook and not from a path that already exists.
    return RunTool(testing::kSvn, {"mkdir", "--non-interactive", "-m", "m", "--",
                                   "file://" + repo() + "/d" + std::to_string(++commits_)});
  }

  std::string dir_;
  ServerEffects effects_;
  int commits_ = 0;
};

TEST_F(CommitBlockTest, FramedIdsReachThePrinterAsOneLiteral) {
  // Every framing the identifier parser accepts around the 36 characters.
  const std::string core = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  // Each pair gives the character before and after the id: "{}" makes {6a1b...c3}. Quotes, dollar
  // signs, backquotes and semicolons would mean something to the shell if the quoting let them
  // through.
  for (const char* frame : {"{}", "''", "\"\"", "$$", "``", ";;", "'\"", "`;"}) {
    const std::string op = std::string(1, frame[0]) + core + std::string(1, frame[1]);
    SCOPED_TRACE(op);
    ASSERT_FALSE(prepare(op)) << "id " << op;
    const std::string script = ReadText(hook());
    EXPECT_TRUE(holdsDeletionBlock(script, op));
    // The bare id is a different operation: in the script a frame character stands between the
    // marker and the id, so the bare word is not found.
    EXPECT_FALSE(holdsDeletionBlock(script, core));

    // Run exactly as Subversion runs it: the committer sees the marker and
    // nothing else ran.
    base::Command cmd;
    cmd.path = hook();
    cmd.args = {repo(), "1-1"};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.dir = dir_;
    cmd.stdout_to = base::Output::Capture(4096);
    cmd.stderr_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> ran = cmd.run(base::Background());
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->state.exit_code, 1);
    EXPECT_EQ(ran->stdout_data, "");
    EXPECT_EQ(ran->stderr_data, "Torvex repository deletion " + op + ": commits are blocked\n");

    // Both steps know their own block.
    ASSERT_FALSE(prepare(op));
    EXPECT_EQ(ReadText(hook()), script);
    // There is no backup here, but the hook carries the generic marker, so it is refused as
    // another deletion's block instead of being left alone as a foreign hook.
    EXPECT_EQ(restore(core).text(), "repository pre-commit hook is not owned by delete operation");
    ASSERT_FALSE(restore(op));
    EXPECT_FALSE(std::filesystem::exists(hook()));
  }
  std::set<std::string> left = hookNames();
  // The message is evaluated only on failure, when the set has a first element to print.
  EXPECT_EQ(left.size(), 0u) << *left.begin();
}

TEST_F(CommitBlockTest, ACommitIsRefusedWithTheMarkerUntilRestored) {
  ASSERT_EQ(commit().exit_code, 0);
  ASSERT_FALSE(prepare());
  struct stat st {};
  ASSERT_EQ(::stat(hook().c_str(), &st), 0);
  // The exact mode is checked because Subversion needs the execute bit to run the hook.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  testing::ToolRun refused = commit();
  EXPECT_NE(refused.exit_code, 0);
  // The leading newline requires the marker to start a line of its own in the client's output.
  EXPECT_NE(refused.output.find(std::string("\nTorvex repository deletion ") + kOp +
                                ": commits are blocked\n"),
            std::string::npos)
      << refused.output;
  ASSERT_FALSE(restore());
  EXPECT_EQ(commit().exit_code, 0);
}

TEST_F(CommitBlockTest, PreCommitIsNeverAbsentAndAQuotaLinkStaysALink) {
  ASSERT_EQ(::symlink("/usr/local/libexec/torvex/torvex-worker", hook().c_str()), 0);
  int steps = 0;
  effects_.HookStep = [&](std::string_view) {
    ++steps;
    struct stat st {};
    // lstat looks at the link itself, so the check does not depend on whether its target exists.
    EXPECT_EQ(::lstat(hook().c_str(), &st), 0) << "pre-commit absent";
  };
  ASSERT_FALSE(prepare());
  // One step after the hook is linked to the backup and one after the block is renamed into place.
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(std::filesystem::read_symlink(backup()).string(),
            "/usr/local/libexec/torvex/torvex-worker");
  EXPECT_TRUE(holdsDeletionBlock(ReadText(hook()), kOp));
  ASSERT_FALSE(prepare());
  // The second prepare found its own block and returned early: it left no temporary file, and the
  // backup is still the link.
  EXPECT_EQ(hookNames(), (std::set<std::string>{"pre-commit", deletionHookBackupName(kOp)}));

  ASSERT_FALSE(restore());
  EXPECT_EQ(std::filesystem::read_symlink(hook()).string(),
            "/usr/local/libexec/torvex/torvex-worker");
  EXPECT_EQ(hookNames(), (std::set<std::string>{"pre-commit"}));
  // Never blocked: nothing to undo.
  ASSERT_FALSE(restore());
  EXPECT_TRUE(std::filesystem::is_symlink(hook()));
}

// What a stop at each point leaves, and what each step then does.
TEST_F(CommitBlockTest, EveryInterruptedStateIsCompletedByEitherStep) {
  const std::string original = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* name;
    // Makes the state from a repository whose hook is `original`.
    std::function<void()> make;
  };
  // The states follow the order of PrepareDelete, plus a hook that was moved aside and not linked.
  // After the link, restore only drops the second name; with only the backup, it renames that
  // back; prepare keeps the existing backup in both and adds the block.
  const std::vector<Case> cases = {
      {"not blocked", [] {}},
      {"stopped after the link",
       [&] { ASSERT_EQ(::link(hook().c_str(), backup().c_str()), 0); }},
      {"only the backup (moved aside)",
       [&] { ASSERT_EQ(::rename(hook().c_str(), backup().c_str()), 0); }},
      {"blocked", [&] { ASSERT_FALSE(prepare()); }},
  };
  for (const Case& c : cases) {
    for (bool then_prepare : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (then_prepare ? ", prepare" : ", restore"));
      // Rebuilt for every combination, so that no backup or block is carried over from the one
      // before.
      std::filesystem::remove_all(repo() + "/hooks");
      std::filesystem::create_directories(repo() + "/hooks");
      WriteText(hook(), original);
      ::chmod(hook().c_str(), 0755);
      c.make();
      if (then_prepare) {
        ASSERT_FALSE(prepare());
        EXPECT_TRUE(holdsDeletionBlock(ReadText(hook()), kOp));
        // The backup must still hold the original and not the block, or the restore below would
        // leave commits refused.
        EXPECT_EQ(ReadText(backup()), original);
        ASSERT_FALSE(restore());
      } else {
        ASSERT_FALSE(restore());
      }
      EXPECT_EQ(ReadText(hook()), original);
      EXPECT_EQ(hookNames(), (std::set<std::string>{"pre-commit"}));
    }
  }
}

TEST_F(CommitBlockTest, RefusalsAndAbsentRepositories) {
  // No pre-commit before: the block goes again on restore.
  ASSERT_FALSE(prepare());
  // With no earlier hook there is nothing to save, so no backup name appears.
  EXPECT_EQ(hookNames(), (std::set<std::string>{"pre-commit"}));
  EXPECT_EQ(restore(kOtherOp).text(), "repository pre-commit hook is not owned by delete operation");
  ASSERT_FALSE(restore());

  // Another deletion's backup refuses a restore whatever the hook holds.
  WriteText(backup(kOtherOp), "#!/bin/sh\n");
  // The hook is absent at this point; the scan for foreign backups comes before the hook is looked
  // at.
  EXPECT_EQ(restore().text(), "repository has a delete hook backup owned by another operation");
  std::filesystem::remove(backup(kOtherOp));

  // A foreign hook without a backup is nobody's to undo.
  WriteText(hook(), "#!/bin/sh\nexit 0\n");
  ASSERT_FALSE(restore());
  EXPECT_EQ(ReadText(hook()), "#!/bin/sh\nexit 0\n");

  std::filesystem::remove_all(repo());
  // With the repository gone, all three calls succeed, so a deletion can be repeated after its
  // files were removed.
  EXPECT_FALSE(prepare());
  EXPECT_FALSE(restore());
  EXPECT_FALSE(effects_.CheckDeleteOwnership(kRepo, kOp));
  std::filesystem::create_directories(repo());
  // An empty directory is present but no repository, which is an error and not the absent case
  // above.
  EXPECT_EQ(prepare().text(), "repository selected for deletion is invalid");
  EXPECT_EQ(restore().text(), "repository selected for delete restoration is invalid");

  // The directory is still invalid here, so these messages also show that the ids are checked
  // before the repository.
  EXPECT_EQ(effects_.PrepareDelete(base::Background(), "../x", kOp).text(),
            "repository ID must be UUID");
  EXPECT_EQ(effects_.RestoreDelete(base::Background(), kRepo, "op").text(),
            "repository deletion operation ID must be UUID");
  ServerEffects relative = effects_;
  relative.SVNAdmin = "svnadmin";
  EXPECT_EQ(relative.CheckDeleteOwnership(kRepo, kOp).text(),
            "svnadmin and repositories root must be absolute");
}

TEST_F(CommitBlockTest, OwnershipNamesTheForeignFile) {
  ASSERT_FALSE(effects_.CheckDeleteOwnership(kRepo, kOp));
  // Giving a file to another user takes privilege, so this test has to run as root or with the
  // matching capability.
  ASSERT_EQ(::chown((repo() + "/format").c_str(), 65534, 65534), 0);
  base::Error err = effects_.CheckDeleteOwnership(kRepo, kOp);
  const auto* foreign = err.as<RepositoryOwnershipError>();
  ASSERT_NE(foreign, nullptr) << err.text();
  // The path is reported relative to the repository.
  EXPECT_EQ(foreign->Path, "format");
}

}  // namespace
}  // namespace torvex::repoworker
