/*
 * Checks the runtime built from a configuration against the paths, limits and optional services it
 * should contain. The fixture supplies a test activation server and a minimal configuration, and
 * each test adjusts that before calling newRealmRemovalRuntime. No removal is executed; the
 * assertions read the fields of the returned store, executor and publisher.
 */
#include "internal/servertool/realm_removal_runtime.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/activation/activation_testing.hpp"

namespace torvex::servertool {
namespace {

class RealmRemovalRuntimeTest : public ::testing::Test {
 protected:
  // Leaves the archive root, the erasure limit and public shares unset, so that the first test
  // sees the defaults and the second can override them.
  void SetUp() override {
    config_.Activation = server_.config;
    config_.Repositories.Root = server_.dir() + "/repos";
    config_.Repositories.ResultsRoot = server_.dir() + "/results";
    config_.Repositories.DataAuthzFile = server_.dir() + "/repos-authz";
    config_.Repositories.SVNAdminBinary = "/usr/bin/svnadmin";
    config_.Onboarding.OTPPepper = std::string(32, 'p');
    config_.Onboarding.OperationTTL = std::chrono::minutes(15);
    config_.Onboarding.OTPAttempts = 5;
  }
  std::string results() const { return config_.Repositories.ResultsRoot; }

  activation::testing::Server server_;
  serverconfig::Config config_;
};

TEST_F(RealmRemovalRuntimeTest, WiresEveryPartFromTheConfiguration) {
  base::Result<realmRemovalRuntime> runtime = newRealmRemovalRuntime(config_);
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_TRUE(runtime->manager->service_working_copy_held());
  EXPECT_EQ(runtime->store.Root, results() + "/realm-removals");
  EXPECT_EQ(runtime->store.OTPPepper, config_.Onboarding.OTPPepper);
  // The executor has its own copy of the store, so the two roots are compared to show they were
  // set from the same value.
  EXPECT_EQ(runtime->executor.Store.Root, runtime->store.Root);
  EXPECT_EQ(runtime->publisher->ServiceWC, config_.Activation.ServiceWorkingCopy);
  const realmRemovalExecutor& e = runtime->executor;
  EXPECT_TRUE(e.Backend && e.Recovery && e.Publisher && e.Activation && e.Erasure && e.GUIBlobs);
  // The default, as the fixture sets no limit; the next test sets 30 and expects 30.
  EXPECT_EQ(e.ErasureMaxDays, 90);
  // The concrete type is needed to reach the directories, which the executor's own pointer does
  // not expose.
  auto recovery = std::dynamic_pointer_cast<const realmRecoveryPublisher>(e.Recovery);
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->ArchiveRoot, results() + "/deleted-repositories");
  EXPECT_EQ(recovery->Manifests.Root, results() + "/recovery-manifests");
  EXPECT_EQ(recovery->Keys.Root, results() + "/recovery-keys");
  EXPECT_EQ(recovery->Grace, base::Duration{});
  // Without public shares there is no channel store and no channel step.
  EXPECT_FALSE(runtime->channels);
  EXPECT_FALSE(e.PublicShares);
}

TEST_F(RealmRemovalRuntimeTest, PublicSharesAndAnArchiveRootOfItsOwn) {
  config_.PublicShares.Enabled = true;
  // The trailing slash is deliberate: the path is expected back without it.
  config_.Repositories.DeletionArchiveRoot = server_.dir() + "/archives/";
  config_.Repositories.DataErasureMaxDays = 30;
  base::Result<realmRemovalRuntime> runtime = newRealmRemovalRuntime(config_);
  ASSERT_TRUE(runtime) << runtime.error().text();
  // Asserted, not just expected, because the lines below dereference the store.
  ASSERT_TRUE(runtime->channels);
  EXPECT_EQ(runtime->channels->Root, config_.PublicShares.EffectiveStateRoot(results()));
  EXPECT_EQ(runtime->channels->TokenKey, config_.Onboarding.OTPPepper);
  EXPECT_TRUE(runtime->executor.PublicShares);
  EXPECT_EQ(runtime->executor.ErasureMaxDays, 30);
  auto recovery =
      std::dynamic_pointer_cast<const realmRecoveryPublisher>(runtime->executor.Recovery);
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->ArchiveRoot, server_.dir() + "/archives");
}

TEST_F(RealmRemovalRuntimeTest, AManagerThatCannotBeMadeIsTheError) {
  // A relative root makes opening the manager fail, and that must surface as a failed result.
  config_.Activation.Root = "relative";
  EXPECT_FALSE(newRealmRemovalRuntime(config_));
}

}  // namespace
}  // namespace torvex::servertool
