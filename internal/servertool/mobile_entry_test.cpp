/*
 * Covers the parts of the mobile entry that can be tried without serving a request: write
 * admission, the switch on the requested command and the path list. The admission cases place a
 * policy or fence record in a temporary activation root and count how often the operation ran. The
 * switch cases go through runSwitch, which calls runMobileEntry with a made-up environment, an
 * exec callback that only records, and paths that do not exist. Exit statuses are compared as
 * plain numbers, so a changed constant shows up as a failure.
 */
#include "internal/servertool/mobile_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>
#include <string>

#include "base/files.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

class MobileWriteAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("mobile-admission-test-");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The operation always succeeds, so an error returned from here comes from the admission itself.
  // The counter starts again at zero on each call.
  base::Error admit() {
    runs_ = 0;
    return mobileWriteAdmission(root_)(base::Background(), [this] {
      ++runs_;
      return base::Error();
    });
  }
  std::string root_;
  int runs_ = 0;
};

// Nothing is written to the root beforehand: without a policy or a fence record, writing is open.
TEST_F(MobileWriteAdmissionTest, OpenGateRunsTheOperation) {
  EXPECT_FALSE(admit());
  EXPECT_EQ(runs_, 1);
}

TEST_F(MobileWriteAdmissionTest, HeldWritesReadAsStorageFull) {
  // A base::Error is true when it holds a failure, so this asserts that the policy was written.
  ASSERT_FALSE(storagewatch::testing::WritePolicyText(root_, storagewatch::testing::PolicyText("held")));
  base::Error err = admit();
  EXPECT_EQ(err, mobileworker::ErrStorageFull) << err.text();
  EXPECT_EQ(runs_, 0);
}

// The fence refusal must keep its identity. Read as ErrStorageFull, it would tell the device that
// space is short when the archive is read only.
TEST_F(MobileWriteAdmissionTest, HeldFenceIsRefusedUnchanged) {
  ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(
      root_, repoworker::testing::ValidArchiveAdmission("held")));
  base::Error err = admit();
  EXPECT_TRUE(err.is(repoworker::ErrArchiveReadOnly)) << err.text();
  EXPECT_FALSE(err.is(mobileworker::ErrStorageFull));
  EXPECT_EQ(runs_, 0);
}

// The comparison lets whole lists of calls be checked at once, which also catches an extra call.
struct ExecCall {
  std::string sub, op, client;
  friend bool operator==(const ExecCall&, const ExecCall&) = default;
};

struct SwitchRun {
  // Minus one is none of the statuses expected below, so a run that never set it stands out.
  int status = -1;
  std::string err;
  std::vector<ExecCall> calls;
};

SwitchRun runSwitch(const std::vector<std::string>& args, const std::string& command,
                    base::Error exec_result = {}) {
  SwitchRun run;
  std::ostringstream err;
  // PATH names a directory that does not exist, so the serving command stops at the tool lookup
  // and never reads from the descriptors of -1.
  const std::map<std::string, std::string> env = {{"SSH_ORIGINAL_COMMAND", command},
                                                  {"PATH", "/nonexistent"}};
  run.status = runMobileEntry(
      "/nonexistent/server.json", "/nonexistent/ledger", args,
      [&](const std::string& name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      [&](const std::string& sub, const std::string& op, const std::string& client) {
        run.calls.push_back({sub, op, client});
        return exec_result;
      },
      -1, -1, err);
  run.err = err.str();
  return run;
}

TEST(MobileEntrySwitch, RejectedCommandsAndArguments) {
  const std::vector<std::string> two = {"op-1", "client-1"};
  struct Case {
    std::vector<std::string> args;
    std::string command;
  };
  // The first six cases keep valid arguments and vary the command; a leading or trailing space is
  // enough for refusal. The last four use commands that would be accepted and get the arguments
  // wrong: three, an empty client, one and none.
  for (const Case& c : std::vector<Case>{{two, "torvex-mobile-v1 "},
                                         {two, "torvex-mobile-v1 x"},
                                         {two, " torvex-mobile-v1"},
                                         {two, ""},
                                         {two, "sh"},
                                         {two, "torvex-mobile-proof/v1 x"},
                                         {{"op-1", "client-1", "x"}, "torvex-mobile-proof/v1"},
                                         {{"op-1", ""}, "torvex-mobile-finish/v1"},
                                         {{"op-1"}, "torvex-mobile-v1"},
                                         {{}, "torvex-mobile-v1"}}) {
    SwitchRun run = runSwitch(c.args, c.command);
    EXPECT_EQ(run.status, 69) << "[" << c.command << "]";
    EXPECT_EQ(run.err, "torvex-mobile-v1: rejected command\n") << "[" << c.command << "]";
    // The last two pairing words with bad arguments must not reach the worker, so the argument
    // check has to come before the switch.
    EXPECT_TRUE(run.calls.empty());
  }
}

// The pairing steps need no configuration: the file here does not exist.
TEST(MobileEntrySwitch, PairingStepsExecTheWorker) {
  SwitchRun proof = runSwitch({"op-1", "client-1"}, "torvex-mobile-proof/v1");
  EXPECT_EQ(proof.status, 0);
  EXPECT_EQ(proof.calls, (std::vector<ExecCall>{{"mobile-proof", "op-1", "client-1"}}));
  SwitchRun finish = runSwitch({"op-1", "client-1"}, "torvex-mobile-finish/v1");
  EXPECT_EQ(finish.calls, (std::vector<ExecCall>{{"mobile-finish", "op-1", "client-1"}}));

  // When exec fails, the diagnostic carries the worker's sub-command, mobile-finish, and not the
  // word the device sent.
  SwitchRun failed =
      runSwitch({"op-1", "client-1"}, "torvex-mobile-finish/v1", base::Error::New("exec failed"));
  EXPECT_EQ(failed.status, 70);
  EXPECT_EQ(failed.err, "torvex-mobile-v1 mobile-finish: exec failed\n");
}

TEST(MobileEntrySwitch, ServingNeedsTheToolsOnTheSearchPath) {
  SwitchRun run = runSwitch({"op-1", "client-1"}, "torvex-mobile-v1");
  EXPECT_EQ(run.status, 78);
  // The configuration is missing too, yet the message speaks of svn, because the tools are looked
  // up first.
  EXPECT_TRUE(run.err.starts_with("torvex-mobile-v1 svn: ")) << run.err;
}

TEST(MobileUnveilPaths, TwelveEntriesInOrder) {
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string, because the pointer from getenv may no longer be valid once the variable
  // is removed.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("TMPDIR");
  std::vector<obsandbox::Path> paths =
      mobileUnveilPaths("/srv/repos", "/srv/wc", "/srv/results/gui-blobs", "/var/torvex-mobile/ledger",
                        "/usr/bin/svn", "/usr/bin/svnlook");
  // Asserted, not just expected, so that the indexing below cannot run past the end of a shorter
  // list.
  ASSERT_EQ(paths.size(), 12u);
  EXPECT_EQ(paths[0], (obsandbox::Path{"svn", "/usr/bin/svn", "rx"}));
  EXPECT_EQ(paths[3], (obsandbox::Path{"repository-root", "/srv/repos", "rwc"}));
  // With TMPDIR removed the fallback is used.
  EXPECT_EQ(paths[10], (obsandbox::Path{"mobile-temp", "/tmp", "rwc"}));
  EXPECT_EQ(paths[11], (obsandbox::Path{"devnull", "/dev/null", "rw"}));
  // The environment belongs to the whole test process, so the old value is put back for later
  // tests. If there was none, the variable stays unset.
  if (before) ::setenv("TMPDIR", before->c_str(), 1);
}

}  // namespace
}  // namespace torvex::servertool
