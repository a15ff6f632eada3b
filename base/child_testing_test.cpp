/*
 * Checks that staged programs and fixture directories work for another account, and that the child
 * helpers return text intact and enforce their bound. The staging tests need root, since they run
 * programs as nobody. Their fixture pairs a private 0700 directory, standing for a checkout others
 * cannot enter, with a reachable one that receives the copies.
 */
#include "base/child_testing.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.hpp"

namespace torvex::base::testing {
namespace {

namespace fs = std::filesystem;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also leaves hidden_ and fixture_ empty, which is why TearDown tests them before
    // removing anything.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    nobody_ = ::getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
    // The build tree as a private checkout has it, below /tmp so that it is
    // the first directory others cannot search.
    Result<std::string> hidden = MakeTempDir("staging-hidden-", "/tmp");
    ASSERT_TRUE(hidden);
    hidden_ = *hidden;
    ASSERT_EQ(::chmod(hidden_.c_str(), 0700), 0);
    Result<std::string> fixture = MakeReachableTempDir("staging-fixture-");
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = *fixture;
  }
  void TearDown() override {
    if (!hidden_.empty()) fs::remove_all(hidden_);
    if (!fixture_.empty()) fs::remove_all(fixture_);
  }

  // The exit status of `program` run as nobody.
  int RunAsNobody(const std::string& program) {
    Result<ChildResult> child = RunInChild([&]() -> std::string {
      if (!DropTo(nobody_->pw_uid, nobody_->pw_gid)) return "drop failed";
      // A second fork, so that the program replaces only the grandchild and this child can still
      // report its exit status as text. 126 stands for a failed exec.
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(126);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "wait failed";
      // -1 marks a program ended by a signal, which no expected status matches.
      return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    });
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::stoi(child->output) : -1;
  }

  const passwd* nobody_ = nullptr;
  std::string hidden_;
  std::string fixture_;
};

TEST_F(StagingTest, TheCopyRunsForAnotherAccountAsTheOwnerCouldRunTheOriginal) {
  struct Case {
    mode_t source;
    mode_t copy;
    int status;
  };
  // Each case gives the original's mode, the mode expected on the copy and the status when nobody
  // runs it. 0600 becomes 0644: readable, but without an execute bit, so exec fails with 126.
  for (const Case& c : {Case{0700, 0755, 0}, Case{0500, 0555, 0}, Case{0755, 0755, 0},
                        Case{0600, 0644, 126}, Case{0, 0, 126}}) {
    SCOPED_TRACE(c.source);
    const std::string original = hidden_ + "/prog";
    fs::copy_file("/bin/true", original, fs::copy_options::overwrite_existing);
    // Set after the copy, so the mode under test does not depend on that of /bin/true.
    ASSERT_EQ(::chmod(original.c_str(), c.source), 0);
    EXPECT_EQ(RunAsNobody(original), 126);  // the private tree is out of reach
    Result<std::string> staged = StageProgram(original, fixture_, "staged");
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(*staged, fixture_ + "/staged");
    struct stat st {};
    ASSERT_EQ(::stat(staged->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.copy);
    EXPECT_EQ(RunAsNobody(*staged), c.status);
  }
}

TEST_F(StagingTest, AFixtureBelowAPrivateDirectoryIsRefused) {
  fs::create_directories(hidden_ + "/open");
  ASSERT_EQ(::chmod((hidden_ + "/open").c_str(), 0755), 0);
  // The parent itself is open at 0755, but the directory above it is 0700. The walk from the root
  // stops there and names that one, before anything is created.
  Result<std::string> dir = MakeReachableTempDir("x-", hidden_ + "/open");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), hidden_ + " cannot be searched by other accounts");
  // The counterpart: the directory SetUp made below /tmp was accepted and is open to others.
  struct stat st {};
  ASSERT_EQ(::stat(fixture_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(RunInChildTest, TextsPackedComeBackAsTheyWere) {
  // Texts that could confuse a parser: an empty one, digits, a NUL with a colon, and one that
  // looks like a length prefix. The explicit length 4 keeps the bytes after the NUL.
  const std::vector<std::string> texts = {"", "75", std::string("a\0:b", 4), "12:x"};
  EXPECT_EQ(UnpackTexts(PackTexts(texts)), texts);
  EXPECT_EQ(UnpackTexts(""), std::vector<std::string>{});
  // In turn: a length past the end, a length that is no number, no length at all, and no colon.
  for (std::string_view broken : {"3:ab", "x:a", ":a", "2a"}) {
    EXPECT_EQ(UnpackTexts(broken), std::vector<std::string>{}) << broken;
  }
}

TEST(RunInChildTest, AChildPastItsBoundIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  Result<ChildResult> child = RunInChild(
      [] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return std::string("late");
      },
      std::chrono::milliseconds(200));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "child still running after 200ms; killed");
  // Far below the child's 30 s sleep, so passing shows the child was killed rather than waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace torvex::base::testing
