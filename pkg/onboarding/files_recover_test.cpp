/*
 * Checks the maintenance pass on bundles written straight to disk. Overdue operations must expire,
 * lose their code and mail payload and gain an audit event, while final ones stay as they are.
 * Recover must also refuse a store opened without all areas or without the OTP secret.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

class RecoverTest : public testing::StoreTest {
 public:
  std::string file(std::string_view request) const {
    return path("operations/" + std::string(request) + ".json");
  }
  // A failed read marks the test as failed and gives an empty Bundle, so the caller never touches
  // a missing value.
  Bundle stored(std::string_view request) {
    Files files = open();
    base::Result<Bundle> b = FilesInternal(files).readBundlePathLocked(file(request));
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : Bundle{};
  }
};

TEST_F(RecoverTest, ExpiresOverdueOperationsThatAreNotFinal) {
  struct Case {
    std::string request;
    std::string_view state;
    base::Duration left;  // expires_at - now
    std::string_view want;
  } cases[] = {
      {"2c3d4e5f-0000-4000-8000-000000000001", kStateAwaitingTunnel, std::chrono::seconds(-1),
       kStateExpired},
      // At its expiry an operation is over.
      {"2c3d4e5f-0000-4000-8000-000000000002", kStateAccessStaged, std::chrono::seconds(0),
       kStateExpired},
      {"2c3d4e5f-0000-4000-8000-000000000003", kStateAwaitingTunnel, std::chrono::seconds(1),
       kStateAwaitingTunnel},
      {"2c3d4e5f-0000-4000-8000-000000000004", kStateOTPExhausted, std::chrono::hours(-1),
       kStateOTPExhausted},
      {"2c3d4e5f-0000-4000-8000-000000000005", kStateActive, std::chrono::hours(-1), kStateActive},
  };
  // Every bundle starts with a code, attempts and a mail payload, so that the wiping can be seen.
  for (const Case& c : cases) {
    Bundle b = bundle(c.request, c.state, now_->add(c.left));
    b.Operation.OTPHash = "hash";
    b.Operation.OTPLocator = "locator";
    b.Operation.AttemptsLeft = 3;
    b.Outbox.OTP = "123456";
    b.Outbox.DeliveryAddress = "someone@example.org";
    put(file(c.request), b);
  }
  // This one is an hour overdue but already final, so its file must come through unchanged.
  const std::string before_final = slurp(file(cases[3].request));

  ASSERT_FALSE(open().Recover());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Bundle b = stored(c.request);
    EXPECT_EQ(b.Operation.State, c.want);
    if (c.want != kStateExpired) continue;
    EXPECT_EQ(b.Operation.OTPHash, "");
    EXPECT_EQ(b.Operation.OTPLocator, "");
    EXPECT_EQ(b.Operation.AttemptsLeft, 0);
    EXPECT_EQ(b.Outbox.OTP, "");
    EXPECT_EQ(b.Outbox.DeliveryAddress, "");
    // Stops here if there is no event, since back() on an empty vector is undefined.
    ASSERT_FALSE(b.Audit.empty());
    const AuditEvent& e = b.Audit.back();
    EXPECT_EQ(e.Event, "onboarding_expired");
    EXPECT_EQ(e.Actor, "torvex-operation");
    EXPECT_EQ(e.ObjectType, "operation");
    EXPECT_EQ(e.ObjectID, b.Operation.OperationID);
    EXPECT_EQ(e.OperationID, b.Operation.OperationID);
    EXPECT_EQ(e.At, *now_);
  }
  EXPECT_EQ(slurp(file(cases[3].request)), before_final);

  // A second pass changes nothing.
  const std::string after = slurp(file(cases[0].request));
  // The first case is expired by now, which is final, so it gets no second event.
  ASSERT_FALSE(open().Recover());
  EXPECT_EQ(slurp(file(cases[0].request)), after);
}

// The first store lacks the tickets area; the second has every area but no OTP secret.
TEST_F(RecoverTest, NeedsEveryAreaAndThePepper) {
  EXPECT_TRUE(open(AreaOperations | AreaAudit).Recover());
  EXPECT_EQ(open(AreaAll, false).Recover().text(),
            "onboarding repository access does not include OTP secret");
}

// The prefix tells which pass failed: finishing the claims got past the broken file, and the
// expiry pass stopped at it.
TEST_F(RecoverTest, AnUnreadableBundleEndsTheExpiry) {
  spit(file("2c3d4e5f-0000-4000-8000-000000000009"), "{");
  base::Error err = open().Recover();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("expire onboarding operations: ")) << err.text();
}

}  // namespace
}  // namespace torvex::onboarding
