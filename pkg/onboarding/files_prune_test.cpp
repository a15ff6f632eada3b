/*
 * Checks which demo bundles PruneDemoRecords deletes, by writing bundles with ages relative to
 * now_ and looking at the files that remain. A realm ends at its activation plus the TTL or, if
 * never activated, at the operation's expiry. The bundle goes once that end is a full retention in
 * the past, which the boundary cases place at 14 days. Bundles without a demo origin stay however
 * old they are.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

constexpr base::Duration Days(int n) { return std::chrono::hours(24 * n); }

class PruneTest : public testing::StoreTest {
 public:
  // A bundle whose operation ended (expired, or was activated) `ago` before now.
  void demo(std::string_view request, bool is_demo, std::optional<base::Duration> activated_ago,
            base::Duration expired_ago) {
    // The expiry is set for activated bundles too, though pruning then goes by ActivatedAt and
    // ignores it.
    Bundle b =
        bundle(request, activated_ago ? kStateActive : kStateExpired, now_->add(-expired_ago));
    if (activated_ago) b.Operation.ActivatedAt = now_->add(-*activated_ago);
    // Having a DemoOrigin at all is what makes a bundle a demo; pruning does not look at the
    // values in it.
    if (is_demo) {
      b.DemoOrigin = DemoOrigin{.Schema = std::string(kDemoOriginSchema),
                                .IPHash = "i",
                                .UIDHash = "u",
                                .EmailHash = "e",
                                .CreatedAt = *now_};
    }
    put(path("operations/" + std::string(request) + ".json"), b);
  }
  // Goes by content, so an empty file would count as missing too.
  bool exists(std::string_view request) {
    return !slurp(path("operations/" + std::string(request) + ".json")).empty();
  }
};

constexpr std::string_view kReq = "2c3d4e5f-0000-4000-8000-000000000001";

// An empty activated_ago means never activated; only then does expired_ago decide.
struct PruneCase {
  std::string name;
  bool is_demo;
  std::optional<base::Duration> activated_ago;
  base::Duration expired_ago;
  base::Duration realm_ttl;
  bool deleted;
};

TEST_F(PruneTest, ByAgeOfTheRealmsEnd) {
  // Activated 40 days ago with a TTL of 30, a realm ended 10 days ago and stays. With a TTL of 20
  // it ended 20 days ago, past the 14, and goes.
  const PruneCase cases[] = {
      {"activated 40 d, realm 30 d: ended 10 d ago", true, Days(40), Days(39), Days(30), false},
      {"activated 40 d, realm 20 d: ended 20 d ago", true, Days(40), Days(39), Days(20), true},
      {"never activated, expired 15 d ago", true, std::nullopt, Days(15), Days(30), true},
      {"never activated, expired 13 d ago", true, std::nullopt, Days(13), Days(30), false},
      {"exactly one retention past its end", true, std::nullopt, Days(14), Days(30), true},
      {"one ns short of the retention", true, std::nullopt, Days(14) - std::chrono::nanoseconds(1),
       Days(30), false},
      {"not a demo", false, std::nullopt, Days(400), Days(1), false},
      {"not a demo, activated long ago", false, Days(400), Days(399), Days(1), false},
  };
  for (const PruneCase& c : cases) {
    // Every case uses the same request ID, so each gets a new store that holds nothing from the
    // case before.
    TearDown();
    SetUp();
    demo(kReq, c.is_demo, c.activated_ago, c.expired_ago);
    // Opened for tickets only and without the OTP secret: unlike Recover, pruning asks for
    // neither.
    base::Result<int> n =
        open(AreaTickets, false).PruneDemoRecords(c.realm_ttl, DemoRecordRetention);
    ASSERT_TRUE(n) << c.name << ": " << n.error().text();
    EXPECT_EQ(*n, c.deleted ? 1 : 0) << c.name;
    EXPECT_EQ(exists(kReq), !c.deleted) << c.name;
  }
}

// Bundle 1 ended 20 days ago and bundle 3 ended 60 days ago, 90 less the TTL of 30, so both go.
// Bundle 2 is too recent and bundle 4 is no demo.
TEST_F(PruneTest, KeepsTicketsAndCountsOnlyWhatItDeleted) {
  demo("2c3d4e5f-0000-4000-8000-000000000001", true, std::nullopt, Days(20));
  demo("2c3d4e5f-0000-4000-8000-000000000002", true, std::nullopt, Days(1));
  demo("2c3d4e5f-0000-4000-8000-000000000003", true, Days(90), Days(89));
  demo("2c3d4e5f-0000-4000-8000-000000000004", false, std::nullopt, Days(90));
  spit(path("tickets/" + std::string(64, 'a') + ".json"), "{}");
  base::Result<int> n = open().PruneDemoRecords(Days(30), DemoRecordRetention);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(names(path("operations")),
            (std::vector<std::string>{"2c3d4e5f-0000-4000-8000-000000000002.json",
                                      "2c3d4e5f-0000-4000-8000-000000000004.json"}));
  EXPECT_EQ(names(path("tickets")).size(), 1u);

  // The count is per call, so a second run reports 0.
  n = open().PruneDemoRecords(Days(30), DemoRecordRetention);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// Bundles are visited in name order: the first is deleted, the second fails to decode, and the
// third is never reached although it is due. The caller gets the error and no count.
TEST_F(PruneTest, AnUnreadableBundleStopsThePruning) {
  demo("2c3d4e5f-0000-4000-8000-000000000001", true, std::nullopt, Days(20));
  spit(path("operations/2c3d4e5f-0000-4000-8000-000000000002.json"),
       R"({"schema":"torvex.onboarding-bundle/v4","x":1})");
  demo("2c3d4e5f-0000-4000-8000-000000000003", true, std::nullopt, Days(20));
  base::Result<int> n = open().PruneDemoRecords(Days(30), DemoRecordRetention);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "decode onboarding record: json: unknown field \"x\"");
  // What was deleted before it stays deleted; what comes after is untouched.
  EXPECT_FALSE(exists("2c3d4e5f-0000-4000-8000-000000000001"));
  EXPECT_TRUE(exists("2c3d4e5f-0000-4000-8000-000000000003"));
}

TEST_F(PruneTest, DurationsMustBePositive) {
  // Long past its end, this bundle would be deleted by a call with valid durations, so finding it
  // afterwards shows that the refusal came first.
  demo(kReq, true, std::nullopt, Days(400));
  spit(path("operations/.write-1"), "{");
  for (auto [ttl, retention] :
       {std::pair{base::Duration::zero(), Days(1)}, std::pair{Days(1), base::Duration::zero()},
        std::pair{-Days(1), Days(1)}}) {
    base::Result<int> n = open().PruneDemoRecords(ttl, retention);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "demo record pruning needs a realm TTL and a retention");
  }
  // Nothing was touched: not even claim recovery ran.
  EXPECT_TRUE(exists(kReq));
  EXPECT_EQ(slurp(path("operations/.write-1")), "{");
}

}  // namespace
}  // namespace torvex::onboarding
