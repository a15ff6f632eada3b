/*
 * Runs the wrapper against real files in a fresh temporary directory, with no fakes between it,
 * the gate and the fence. The command returns 3, which cannot be mistaken for the 75 of a refusal.
 * The tests write or damage state files, then check the status and the diagnostic, and in places
 * the run count and the writer markers left on disk.
 */
#include "internal/servertool/capacity_write_gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/files.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

// The wrapper with a configuration built in place: the activation root and
// the onboarding root in a temp dir.
class CapacityWriterTest : public ::testing::Test {
 protected:
  // Both roots exist before each test, and the wrapper uses act() unless the test changes the
  // activation root.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("capacity-writer-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    d_ = *dir;
    fs::create_directories(act());
    fs::create_directories(onboarding());
    config_.Root = onboarding();
    config_.Activation.Root = act();
  }
  void TearDown() override { fs::remove_all(d_); }

  std::string act() const { return d_ + "/act"; }
  std::string onboarding() const { return d_ + "/onboarding"; }

  int Run() {
    // Text and counter are cleared first, so the checks after a Run concern that run alone.
    err_.str("");
    runs_ = 0;
    return runCapacityWriter(
        err_,
        [this] {
          ++runs_;
          return 3;
        },
        config_);
  }

  // A missing directory counts as well as an empty one, because a gate that refuses early need not
  // have created it.
  bool NoMarkersUnder(const std::string& root) const {
    const std::string dir = root + "/capacity-active-writers";
    return !fs::exists(dir) || fs::is_empty(dir);
  }

  std::string d_;
  serverconfig::Config config_;
  std::ostringstream err_;
  int runs_ = 0;
};

TEST_F(CapacityWriterTest, HeldFenceRefusesAfterTheWriterWasAdmitted) {
  ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(
      act(), repoworker::testing::ValidArchiveAdmission("held")));
  EXPECT_EQ(Run(), 75);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(err_.str(),
            "server capacity write stop: archive is read-only; use a controlled server-side "
            "append\n");
  // The refusal came from inside the gate: the marker was acknowledged and
  // removed, and the epoch advanced.
  EXPECT_TRUE(fs::exists(act() + "/capacity-active-writers"));
  EXPECT_TRUE(NoMarkersUnder(act()));
  EXPECT_TRUE(fs::exists(act() + "/state-observation/.observation-epoch"));

  ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(
      act(), repoworker::testing::ValidArchiveAdmission("open")));
  // With the fence open the same command passes, and its own status 3 comes back in place of 75.
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CapacityWriterTest, UnreadableFenceIsPassedOnUnchanged) {
  // The directory exists but holds no state.json, so the fence reads as neither held nor open and
  // Held() returns an error.
  ASSERT_EQ(::mkdir((act() + "/archive-admission").c_str(), 0700), 0);
  EXPECT_EQ(Run(), 75);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(err_.str().rfind("server capacity write stop: ", 0), 0u) << err_.str();
  EXPECT_EQ(err_.str().find("archive is read-only"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("state.json"), std::string::npos) << err_.str();
}

TEST_F(CapacityWriterTest, InstallationStopExits75) {
  ASSERT_FALSE(storagewatch::testing::WriteInstallationStop(
      act(), storagewatch::testing::ValidInstallationStop()));
  EXPECT_EQ(Run(), 75);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(err_.str(),
            "server capacity write stop: server admission stopped for a coordinated "
            "installation\n");
  // Unlike the held fence, the installation stop refuses before a writer is registered, so no
  // marker directory appears.
  EXPECT_FALSE(fs::exists(act() + "/capacity-active-writers"));
}

// Without an absolute activation root the gate and the fence live in the
// onboarding root.
TEST_F(CapacityWriterTest, GateRootFallsBackToTheOnboardingRoot) {
  for (const std::string activation_root : {"", "relative/act"}) {
    config_.Activation.Root = activation_root;
    ASSERT_FALSE(storagewatch::testing::WritePolicyText(onboarding(),
                                                        storagewatch::testing::PolicyText("held")));
    EXPECT_EQ(Run(), 75) << activation_root;
    EXPECT_EQ(err_.str(),
              "server capacity write stop: server writes are held for storage recovery\n");

    // The policy has to go before the fence can show its effect: the gate refuses on the policy
    // before its callback reads the fence.
    fs::remove(onboarding() + "/capacity-write-policy.json");
    ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(
        onboarding(), repoworker::testing::ValidArchiveAdmission("held")));
    EXPECT_EQ(Run(), 75) << activation_root;
    EXPECT_NE(err_.str().find("archive is read-only"), std::string::npos) << err_.str();
    EXPECT_TRUE(NoMarkersUnder(onboarding()));

    // With both obstacles gone the command runs, and still nothing appears under act(), the root
    // that SetUp had configured.
    fs::remove_all(onboarding() + "/archive-admission");
    EXPECT_EQ(Run(), 3) << activation_root;
    EXPECT_EQ(runs_, 1);
    EXPECT_FALSE(fs::exists(act() + "/capacity-active-writers"));
  }
}

// A completion that fails after the command ran keeps 75; with
// tell_completion the line says the command had finished, and how.
TEST_F(CapacityWriterTest, FailedCompletionAfterTheCommandSaysItsStatus) {
  for (const bool tell : {false, true}) {
    err_.str("");
    const int status = runCapacityWriter(
        err_,
        [this] {
          // The writer's marker becomes something its removal cannot take.
          for (const auto& e : fs::directory_iterator(act() + "/capacity-active-writers")) {
            // A non-empty directory in place of the marker makes a plain remove fail, so the gate
            // reports an error although the command has returned.
            fs::remove(e.path());
            fs::create_directories(e.path() / "kept");
          }
          return 3;
        },
        config_, tell);
    EXPECT_EQ(status, 75);
    const std::string line = err_.str();
    EXPECT_EQ(line.rfind("server capacity write stop: ", 0), 0u) << line;
    // Comparing with tell covers both rounds: the ending must be there for true and missing for
    // false.
    EXPECT_EQ(line.ends_with(" (the command completed with status 3)\n"), tell) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // Takes away the blocked marker, so the second round starts without it.
    fs::remove_all(act() + "/capacity-active-writers");
  }
}

}  // namespace
}  // namespace torvex::servertool
