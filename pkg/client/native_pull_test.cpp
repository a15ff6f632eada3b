/*
 * Runs the mailbox against real files, threads and timers. The fixture points TMPDIR at a
 * directory of its own, so Entries shows what a mailbox left behind. Where the watcher is
 * exercised, one context stands for the command and another for the pause signal; the order of
 * cancel, fire and finish decides which way the watcher goes, and the flags are read after finish.
 * The last two tests need no fixture and check environment filtering and receipt decoding on
 * literal input.
 */
#include "pkg/client/native_pull.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"

namespace torvex::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class PullMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) saved_tmpdir_ = tmp;
    base::Result<std::string> d = base::MakeTempDir("pull-mailbox-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    // The mailbox goes to this directory.
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The overload with an error_code reports a failed removal through ec instead of throwing out
    // of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // directory_iterator leaves out "." and "..", so an empty result means that no file is there.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  std::string dir_;
  // Empty when TMPDIR was not set, which lets TearDown tell an unset variable from one set to an
  // empty value.
  std::optional<std::string> saved_tmpdir_;
};

std::string Value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    // The "=" is part of the comparison, so a longer variable name that merely starts with name
    // does not match.
    if (e.substr(0, name.size() + 1) == std::string(name) + "=") return e.substr(name.size() + 1);
  }
  return "";
}

TEST_F(PullMailbox, NoSignalNoMailbox) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<nativeMailbox> box = nativePullMailbox(ctx, std::nullopt, cancel);
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->env.empty());
  // An empty std::function would throw here, so this also checks that finish was set.
  box->finish();
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PullMailbox, FiredSignalRefusesBeforeAnyFile) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [fired, fire] = base::WithCancel(base::Background());
  fire();
  base::Result<nativeMailbox> box = nativePullMailbox(ctx, runtime::PullPauseSignal{fired}, cancel);
  ASSERT_FALSE(box);
  EXPECT_TRUE(box.error() == ErrPullPaused);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PullMailbox, ReadsZeroThenOneThenIsGone) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [fired, fire] = base::WithCancel(base::Background());
  base::Result<nativeMailbox> box = nativePullMailbox(ctx, runtime::PullPauseSignal{fired}, cancel);
  ASSERT_TRUE(box) << box.error().text();
  const std::string path = Value(box->env, "TORVEX_SVN_PULL_PAUSE");
  const std::string token = Value(box->env, "TORVEX_SVN_PULL_TOKEN");
  ASSERT_EQ(box->env.size(), 2u);
  EXPECT_EQ(base::DirPath(path), dir_);
  // 18 is the length of kPullMailboxPrefix; the random hex digits follow it.
  EXPECT_EQ(base::BasePath(path).substr(0, 18), "torvex-pull-pause-");
  EXPECT_TRUE(base::IsCanonicalUuid(token)) << token;
  struct stat st {};
  // lstat describes the entry itself, so a link at this path would not pass for the file it points
  // to.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(base::testing::ReadText(path), "0" + token);

  fire();
  // The watcher writes on its own thread, so the test polls, sleeping 400 times 5 ms, about 2
  // seconds, at most.
  for (int i = 0; i < 400 && base::testing::ReadText(path) != "1" + token; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(base::testing::ReadText(path), "1" + token);
  // The watcher is still in its grace period, so finish stops it with forced left false. The
  // second call checks that finish can be repeated.
  box->finish();
  box->finish();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(box->requested->load());
  EXPECT_FALSE(box->forced->load());
  // A pause request alone does not cancel the command.
  EXPECT_FALSE(ctx.done());
}

TEST_F(PullMailbox, IgnoredPauseIsForcedAfterTwoSeconds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [fired, fire] = base::WithCancel(base::Background());
  base::Result<nativeMailbox> box = nativePullMailbox(ctx, runtime::PullPauseSignal{fired}, cancel);
  ASSERT_TRUE(box);
  const auto start = std::chrono::steady_clock::now();
  fire();
  // finish has not been called, so the watcher's cancel is what ends this wait; the 5 seconds only
  // limit a hang.
  EXPECT_TRUE(ctx.wait_for(std::chrono::seconds(5)) == base::ErrCanceled);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound lies just under the 2 second grace period, and the upper one leaves room for
  // slow scheduling.
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, milliseconds(3500));
  box->finish();
  EXPECT_TRUE(box->requested->load());
  EXPECT_TRUE(box->forced->load());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PullMailbox, CommandEndingFirstStopsTheWatcher) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [fired, fire] = base::WithCancel(base::Background());
  base::Result<nativeMailbox> box = nativePullMailbox(ctx, runtime::PullPauseSignal{fired}, cancel);
  ASSERT_TRUE(box);
  // The command ends before the signal fires, so the watcher has to return without asking for a
  // pause, and neither flag may be set.
  cancel();
  fire();
  box->finish();
  EXPECT_FALSE(box->requested->load());
  EXPECT_FALSE(box->forced->load());
}

TEST_F(PullMailbox, CreationRefusesAnExistingNameAndNeverFollowsALink) {
  const std::string name = dir_ + "/torvex-pull-pause-x";
  ASSERT_TRUE(base::testing::WriteText(name, "planted", 0644));
  base::Result<base::Fd> fd = createPullMailboxFile(name, "tok");
  ASSERT_FALSE(fd);
  // O_EXCL makes the open fail with EEXIST, whose system text is "File exists". The check after it
  // shows that the failure neither rewrote nor removed the file.
  EXPECT_NE(fd.error().text().find("File exists"), std::string::npos) << fd.error().text();
  EXPECT_EQ(base::testing::ReadText(name), "planted");

  // Both a link to a real file and a dangling one are tried. With O_CREAT alone, opening the
  // dangling link would create its target.
  for (bool target_exists : {true, false}) {
    const std::string target = dir_ + "/target";
    fs::remove(target);
    if (target_exists) {
      ASSERT_TRUE(base::testing::WriteText(target, "keep", 0644));
    }
    const std::string link = dir_ + "/torvex-pull-pause-link";
    // Removes the link, not its target; without this, create_symlink would throw in the second
    // round because the name is taken.
    fs::remove(link);
    fs::create_symlink(target, link);
    fd = createPullMailboxFile(link, "tok");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fs::exists(target), target_exists);
    if (target_exists) {
      EXPECT_EQ(base::testing::ReadText(target), "keep");
    }
  }
}

TEST(PullEnvironment, MailboxVariablesRemovedInAnyLetterCase) {
  // The bare name without "=" is dropped as well, while the name ending in PAUSED is one letter
  // longer and stays.
  const std::vector<std::string> env = {"PATH=/bin",
                                        "TORVEX_SVN_PULL_PAUSE=/tmp/old",
                                        "torvex_svn_pull_token=abc",
                                        "Torvex_Svn_Pull_Pause",
                                        "TORVEX_SVN_PULL_PAUSED=keep",
                                        "HOME=/root"};
  EXPECT_EQ(withoutPullEnvironment(env),
            (std::vector<std::string>{"PATH=/bin", "TORVEX_SVN_PULL_PAUSED=keep", "HOME=/root"}));
}

TEST(PullCancelled, Receipts) {
  // The code may stand behind others in the list. A true "ok", a code given as a string, text
  // after the object, empty text and null each give false.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"ok":false,"errors":[{"code":170013,"message":"x"},{"code":200015,"message":"paused"}]})", true},
      {R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":200015}]})", true},
      {R"({"ok":true,"errors":[{"code":200015}]})", false},
      {R"({"ok":false,"errors":[{"code":170013}]})", false},
      {R"({"ok":false,"errors":[{"code":"200015"}]})", false},
      {R"({"ok":false,"errors":[{"code":200015}]} trailing)", false},
      {"", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(nativePullCancelled(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace torvex::client
