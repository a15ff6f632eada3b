#include "internal/servertool/activation_readers.hpp"

#include <gtest/gtest.h>

#include "pkg/activation/activation_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::servertool {
namespace {

using activation::testing::Id;

TEST(ActivationReadersTest, ServeTheAdmissionsAndThePublisher) {
  activation::testing::Server server;
  auto manager = std::make_shared<const activation::Manager>(server.NewManager());
  activationReaders readers(manager);

  // The fence is stored under the realm's id, and the differing ids for operation and realm show
  // which one the reader returns.
  activation::RealmRemovalFence fence{std::string(activation::kFenceSchema), Id(9, 'o'),
                                      Id(1, 'r'), {}, activation::testing::FixedNow()};
  ASSERT_FALSE(activation::atomicWriteJSON(
      server.root() + "/realm-removal-fences/" + Id(1, 'r') + ".json", fence, 0600));
  auto [found_fence, found, err] = readers.RealmRemovalFenceForRealm(Id(1, 'r'));
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(found);
  EXPECT_EQ(found_fence.operation_id, Id(9, 'o'));
  auto [at, activated, act_err] = readers.RealmActivatedAt(Id(1, 'r'));
  // No activation was written for this realm, so the answer is "not found" without an error.
  EXPECT_FALSE(act_err);
  EXPECT_FALSE(activated);

  repoworker::ServicePublisher publisher;
  publisher.WithRealmSessionsStopped = realmSessionsStopped(manager);
  int steps = 0;
  EXPECT_FALSE(publisher.WithRealmSessionsStopped(base::Background(), Id(1, 'r'), [&] {
    ++steps;
    return base::Error();
  }));
  // The barrier must run its step exactly once.
  EXPECT_EQ(steps, 1);
  // The plain word "realm" is refused with the manager's own text, which shows that its error
  // passes through unchanged.
  EXPECT_EQ(publisher.WithRealmSessionsStopped(base::Background(), "realm", [] { return base::Error(); })
                .text(),
            "session barrier requires realm and publication");
}

}  // namespace
}  // namespace torvex::servertool
