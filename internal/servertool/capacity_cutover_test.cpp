/*
 * Runs the cutover against a temporary server with one repository and checks three things after
 * each call: the gate's phase, the repository's access file and the saved state. States are built
 * by hand for a chosen time, and the clock can be replaced, so expiry needs no waiting. Failures
 * are provoked through a held lock, an unfinished writer and a wrong file mode.
 */
#include "internal/servertool/capacity_cutover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/repoworker/lock_testing.hpp"
#include "public-shares/intake/errors.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
using storagewatch::Gate;
using storagewatch::State;

const std::string kRepo = "0a5d2c1e-0000-4000-8000-00000000000a";
const std::string kWritable = "[general]\nanon-access = none\nauth-access = write\n";
// Differs from the writable text only in auth-access, so comparing whole files also shows that the
// other lines were kept.
const std::string kHeld = "[general]\nanon-access = none\nauth-access = read\n";

// A file that cannot be opened reads as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CapacityCutoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.Activation = server.config;
    config.Repositories.Root = server.dir() + "/repos";
    fs::create_directories(config.Repositories.Root + "/" + kRepo + "/conf");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the cutover reads it.
    std::ofstream(conf()) << kWritable;
    fs::create_directories(server.dir() + "/state");
  }

  std::string conf() const { return config.Repositories.Root + "/" + kRepo + "/conf/svnserve.conf"; }
  std::string statePath() const { return server.dir() + "/state/capacity.json"; }
  Gate gate() const { return Gate{config.Activation.Root}; }
  std::string Phase() const { return gate().Phase().first; }

  // A state measured at `at`, holding writes when `held`.
  State Measured(base::Time at, bool held) const {
    // The result is dereferenced unchecked, so Load has to succeed even before the first save,
    // when the file does not exist.
    State s = *storagewatch::Load(statePath(), activation::testing::Id(1, 'r'), "ops@example.org");
    s.observation = storagewatch::Observation{
        at, {{7, std::string(held ? storagewatch::kDeviceBlocked : storagewatch::kDeviceAvailable)}}};
    // The loaded state may carry the hold of an earlier cutover; without clearing it, a recovered
    // state would still hold writes.
    s.write_holds.clear();
    if (held) s.write_holds.push_back({7, at});
    return s;
  }

  base::Error Cutover(const State& state, std::function<base::Time()> now = base::Clock::SystemNow) {
    // The timeout bounds the waits for locks, so a blocked cutover ends as an error and does not
    // hang the test.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    base::Error err = applyCapacityCutover(ctx, statePath(), config, state, now);
    cancel();
    return err;
  }

  activation::testing::Server server{true};
  serverconfig::Config config;
};

TEST_F(CapacityCutoverTest, RefusesWithoutAFreshMeasurement) {
  const base::Time now = base::Clock::SystemNow();
  // One measurement is a second past the limit of 180 s, the other lies one second ahead of the
  // fixed clock.
  for (base::Time at : {now.add(-std::chrono::seconds(181)), now.add(std::chrono::seconds(1))}) {
    EXPECT_EQ(Cutover(Measured(at, true), [now] { return now; }).text(),
              "capacity cutover requires a fresh measurement");
  }
  // The refusal comes before the first write: no policy file, no saved state and an untouched
  // access file.
  EXPECT_FALSE(fs::exists(config.Activation.Root + "/capacity-write-policy.json"));
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_EQ(ReadText(conf()), kWritable);
}

TEST_F(CapacityCutoverTest, OpenAndNotHeldOnlySavesTheState) {
  // The gate lock held by another process: the cutover never asks for it.
  base::Result<repoworker::testing::LockHolder> holder = repoworker::testing::LockHolder::Start(
      config.Activation.Root + "/.capacity-writers.lock");
  ASSERT_TRUE(holder) << holder.error().text();
  // Had the cutover asked for the lock, it would have waited for the holder and failed at the
  // timeout.
  ASSERT_FALSE(Cutover(Measured(base::Clock::SystemNow(), false)));
  EXPECT_TRUE(fs::exists(statePath()));
  // The policy file is still absent, which shows that a gate without one counts as open.
  EXPECT_FALSE(fs::exists(config.Activation.Root + "/capacity-write-policy.json"));
}

TEST_F(CapacityCutoverTest, HoldsThenResumesWithTheRepositories) {
  // A single call goes from open through draining to held.
  ASSERT_FALSE(Cutover(Measured(base::Clock::SystemNow(), true)));
  EXPECT_EQ(Phase(), "held");
  EXPECT_EQ(ReadText(conf()), kHeld);
  // Each held repository has a record here, named after its directory; restoring removes it, so
  // the directory is empty at the end.
  EXPECT_TRUE(fs::exists(config.Activation.Root + "/capacity-repositories/" + kRepo + ".json"));
  // Held again: nothing left to change, the phase written anew.
  ASSERT_FALSE(Cutover(Measured(base::Clock::SystemNow(), true)));
  EXPECT_EQ(Phase(), "held");

  ASSERT_FALSE(Cutover(Measured(base::Clock::SystemNow(), false)));
  EXPECT_EQ(Phase(), "open");
  EXPECT_EQ(ReadText(conf()), kWritable);
  EXPECT_TRUE(fs::is_empty(config.Activation.Root + "/capacity-repositories"));
}

TEST_F(CapacityCutoverTest, RecoveryMeasurementThatExpiresLeavesThePhase) {
  ASSERT_FALSE(Cutover(Measured(base::Clock::SystemNow(), true)));
  const base::Time at = base::Clock::SystemNow();
  // On this path the cutover reads the clock twice, first for the freshness check and then just
  // before resuming, so the call count selects the time.
  int calls = 0;
  // Fresh when checked, 180 s old when the gate would be resumed.
  auto clock = [&] { return ++calls == 1 ? at : at.add(storagewatch::ObservationTTL); };
  EXPECT_EQ(Cutover(Measured(at, false), clock).text(), "capacity recovery measurement expired");
  EXPECT_EQ(Phase(), "held");
  EXPECT_EQ(ReadText(conf()), kWritable);  // restored all the same
  // The recovered state was saved before the second check, so it is on disk although the gate
  // stayed held.
  EXPECT_NE(ReadText(statePath()).find("\"available\""), std::string::npos);
}

TEST_F(CapacityCutoverTest, UnfinishedWriterOrUntrustedIntakeStopsAtDraining) {
  // This receipt stands for a write in progress. The phase moves to draining before the exclusive
  // lock is requested, so it stays there when the unfinished writer stops the cutover.
  base::Result<storagewatch::writerReceipt> writer = gate().beginWriter();
  ASSERT_TRUE(writer);
  base::Error err = Cutover(Measured(base::Clock::SystemNow(), true));
  EXPECT_TRUE(err.is(storagewatch::ErrUnfinishedWriter)) << err.text();
  EXPECT_EQ(Phase(), "draining");
  EXPECT_EQ(ReadText(conf()), kWritable);
  // Finishing the writer removes the first obstacle, so the next failure can come only from the
  // intake barrier.
  ASSERT_FALSE(gate().finishWriter(*writer));

  config.Upload.IntakeRoot = server.dir() + "/intake";
  fs::create_directories(config.Upload.IntakeRoot);
  const std::string barrier = config.Upload.IntakeRoot + "/.capacity-receivers.lock";
  std::ofstream(barrier) << "";
  // The barrier file is refused with mode 0640 and accepted with 0660 below; nothing else changes
  // between the two calls.
  ASSERT_EQ(::chmod(barrier.c_str(), 0640), 0);
  EXPECT_EQ(Cutover(Measured(base::Clock::SystemNow(), true)), publicshares::intake::ErrBudgetState);
  EXPECT_EQ(Phase(), "draining");
  EXPECT_EQ(ReadText(conf()), kWritable);

  ASSERT_EQ(::chmod(barrier.c_str(), 0660), 0);
  // This call starts from draining, not from open, and still completes the hold.
  ASSERT_FALSE(Cutover(Measured(base::Clock::SystemNow(), true)));
  EXPECT_EQ(Phase(), "held");
}

}  // namespace
}  // namespace torvex::servertool
