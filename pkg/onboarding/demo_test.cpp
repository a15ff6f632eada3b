// Demo admission: the client address, the quotas and the stored origin.
#include "pkg/onboarding/demo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRequest = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr std::string_view kEarlier = "1a2b3c4d-0000-4000-8000-000000000001";
// The two installation ids differ in the last digit only.
constexpr std::string_view kUID = "0f0e0d0c-0b0a-4909-8807-060504030201";
constexpr std::string_view kOtherUID = "0f0e0d0c-0b0a-4909-8807-060504030202";
constexpr std::string_view kIP = "192.0.2.7";
// A small round quota keeps the limits easy to follow: one demo needs 1000 bytes, two need 2000.
constexpr std::int64_t kQuota = 1000;

TEST(DemoClientAddress, Forms) {
  struct Case {
    std::string value;
    std::string address;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"192.0.2.7 50000 192.0.2.1 22", "192.0.2.7", ""},
      {"  192.0.2.7\t50000  192.0.2.1 22\n", "192.0.2.7", ""},
      {"::ffff:192.0.2.7 50000 ::1 22", "192.0.2.7", ""},
      {"2001:DB8:0:0:0:0:0:1 1 ::1 22", "2001:db8::1", ""},
      {"fe80::1%eth0 1 ::1 22", "fe80::1%eth0", ""},
      {"192.0.2.7 50000 192.0.2.1", "", "SSH_CONNECTION is not set by sshd"},
      {"", "", "SSH_CONNECTION is not set by sshd"},
      {"192.0.2.7 1 2 3 4", "", "SSH_CONNECTION is not set by sshd"},
      {"192.0.2 1 2 3", "", "SSH_CONNECTION client address is invalid"},
      {"192.0.2.07 1 2 3", "", "SSH_CONNECTION client address is invalid"},
      {"fe80::1% 1 2 3", "", "SSH_CONNECTION client address is invalid"},
      {"host.example.org 1 2 3", "", "SSH_CONNECTION client address is invalid"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DemoClientAddress(c.value);
    if (c.address.empty()) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text(), c.error) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.address);
    }
  }
}

TEST(DemoInstallationUID, CanonicalOnly) {
  EXPECT_TRUE(validDemoInstallationUID(kUID));
  // Upper case, braces and missing hyphens each spell the same UUID as kUID, and each must be
  // refused.
  EXPECT_FALSE(validDemoInstallationUID("0F0E0D0C-0B0A-4909-8807-060504030201"));
  EXPECT_FALSE(validDemoInstallationUID("{0f0e0d0c-0b0a-4909-8807-060504030201}"));
  EXPECT_FALSE(validDemoInstallationUID("0f0e0d0c0b0a49098807060504030201"));
}

// Runs TakeDemo on the store of the base fixture, with a fake amount of free space. The helper
// earlier plants past operations, take sends the request under test, and refusal unpacks the typed
// error.
class DemoTest : public testing::StoreTest {
 public:
  DemoAdmission admission() {
    // The lambda reads free_ when it is called, so a test sets the space by changing the member
    // before take.
    return DemoAdmission{.RealmTTL = 2h,
                         .IPBlock = 24h,
                         .RealmQuota = kQuota,
                         .ReapGrace = 60s,
                         .FreeBytes = [this]() -> base::Result<std::int64_t> { return free_; }};
  }
  base::Result<TakeReceipt> take(std::string_view uid = kUID, std::string_view ip = kIP,
                                 std::string_view email = "ann@example.org",
                                 std::string_view request = kRequest) {
    return open().TakeDemo(email, uid, ip, request, admission());
  }
  // An earlier demo operation of that origin, activated `activated_ago` ago
  // or still open until `expires`.
  void earlier(std::string_view request, std::string_view uid, std::string_view ip,
               std::string_view email, std::string_view state, base::Time expires,
               std::optional<base::Duration> activated_ago = std::nullopt) {
    // The bundle is written straight to its file, past TakeDemo and its quotas, so a test can
    // plant states and times that a request could not produce. The hashes come from the same
    // store, or they would not match those of a later take.
    Files f = open();
    Bundle b = bundle(request, state, expires);
    b.DemoOrigin = DemoOrigin{.Schema = std::string(kDemoOriginSchema),
                              .IPHash = f.demoHash("ip", ip),
                              .UIDHash = f.demoHash("uid", uid),
                              .EmailHash = f.demoHash("email", email),
                              .CreatedAt = *now_};
    if (activated_ago) b.Operation.ActivatedAt = now_->add(-*activated_ago);
    put(path("operations/" + std::string(request) + ".json"), b);
  }
  static DemoRefusal refusal(const base::Result<TakeReceipt>& r) {
    EXPECT_FALSE(r);
    if (r) return {};
    // A failed expectation does not stop the test, so an empty refusal is returned and the
    // caller's comparisons go on without a null pointer.
    const DemoRefusal* found = r.error().as<DemoRefusal>();
    EXPECT_NE(found, nullptr) << r.error().text();
    if (found == nullptr) return {};
    EXPECT_EQ(r.error().text(), "demo activation refused: " + found->Code);
    return *found;
  }

  // Room for exactly one demo while no other is live.
  std::int64_t free_ = kQuota;
};

TEST_F(DemoTest, AdmitsAtExactlyTheQuotaAndStoresTheOrigin) {
  // No demo is live, so 1 x 1000 bytes are needed and 1000 are free: the limit itself is admitted.
  base::Result<TakeReceipt> r = take();
  ASSERT_TRUE(r) << r.error().text();
  Files f = open();
  base::Result<Bundle> b =
      FilesInternal(f).readBundlePathLocked(path("operations/" + std::string(kRequest) + ".json"));
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(b->DemoOrigin);
  EXPECT_EQ(b->DemoOrigin->Schema, "torvex.demo-origin/v1");
  EXPECT_EQ(b->DemoOrigin->IPHash, f.demoHash("ip", kIP));
  EXPECT_EQ(b->DemoOrigin->IPHash.size(), 43u);
  // The same value under another kind must hash differently.
  EXPECT_NE(b->DemoOrigin->IPHash, f.demoHash("uid", kIP));
  EXPECT_EQ(b->DemoOrigin->CreatedAt, *now_);
  EXPECT_EQ(b->Operation.ApprovedPolicy.RealmID, "");
  EXPECT_EQ(b->Operation.State, kStateAwaitingTunnel);
  EXPECT_EQ(b->Outbox.DeliveryAddress, "ann@example.org");
  ASSERT_EQ(b->Audit.size(), 2u);
  EXPECT_EQ(b->Audit[1].Event, "demo_onboarding_started");
  EXPECT_EQ(r->AssignedReversePort, b->Operation.AssignedReversePort);

  // The same request again; the same id from elsewhere is a conflict.
  base::Result<TakeReceipt> again = take();
  // The first request is still open and would block its own origin, so success here shows that the
  // stored receipt is returned before the quotas are checked.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // Only the address differs, which is enough to change the stored origin.
  base::Result<TakeReceipt> elsewhere = take(kUID, "192.0.2.8");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is(ErrRequestConflict));
}

TEST_F(DemoTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(DemoTest&)> setup;
    std::string code;
    base::Duration wait;
  } cases[] = {
      {"one byte short", [](DemoTest& t) { t.free_ = kQuota - 1; }, "demo_capacity", 1h},
      {"open request from the address",
       [](DemoTest& t) {
         // The open request also counts as live, so space is short as well, but the refusal about
         // the origin is reported first.
         t.earlier(kEarlier, kOtherUID, kIP, "bob@example.org", kStateAwaitingTunnel,
                   t.now_->add(10min));
       },
       "demo_request_pending", 10min},
      {"open request of the e-mail address",
       [](DemoTest& t) {
         // Installation and address both differ, so the match rests on the e-mail address alone.
         t.earlier(kEarlier, kOtherUID, "192.0.2.9", "ann@example.org", kStateAwaitingTunnel,
                   t.now_->add(7min));
       },
       "demo_request_pending", 7min},
      {"address still cooling down",
       [](DemoTest& t) {
         // Ample space keeps capacity out of this case. The realm ran 2 h and ended 1 h ago, so 23
         // of the 24 blocked hours remain. The past expiry plays no part once an operation is
         // activated.
         t.free_ = 10 * kQuota;
         t.earlier(kEarlier, kOtherUID, kIP, "bob@example.org", kStateActive, t.now_->add(-1h),
                   3h);
       },
       "demo_address_cooling_down", 23h},
      {"installation used wins over a longer wait",
       [](DemoTest& t) {
         t.earlier(kEarlier, kUID, "192.0.2.9", "bob@example.org", kStateActive, t.now_->add(-1h),
                   3h);
         // This one alone would mean cooling down for 2 + 24 - 1 = 25 h. The used installation
         // must win although its wait is zero, in whichever order the two bundles are read.
         t.earlier("1a2b3c4d-0000-4000-8000-000000000002", kOtherUID, kIP, "c@example.org",
                   kStateActive, t.now_->add(-1h), 1h);
       },
       "demo_installation_used", {}},
      {"live realms count against the space",
       [](DemoTest& t) {
         // One live demo and the new one need 2000 bytes, and 1999 are free. No part of the origin
         // matches, so capacity decides, and the wait is the 20 min until the live request
         // expires.
         t.free_ = 2 * kQuota - 1;
         t.earlier(kEarlier, kOtherUID, "192.0.2.9", "b@example.org", kStateAwaitingTunnel,
                   t.now_->add(20min));
       },
       "demo_capacity", 20min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store, but SetUp does not reset free_, which keeps the value of the
    // case before. A case whose result depends on the space must set it.
    TearDown();
    SetUp();
    c.setup(*this);
    const DemoRefusal got = refusal(take());
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.RetryAfter, c.wait);
    // A refusal must leave no operation under the requested id.
    EXPECT_EQ(slurp(path("operations/" + std::string(kRequest) + ".json")), "");
  }
}

TEST_F(DemoTest, EndedRequestsNoLongerBlock) {
  for (std::string_view state : {kStateExpired, kStateOTPExhausted}) {
    TearDown();
    SetUp();
    // All three parts of the origin match and the expiry is still 10 min ahead, so only the state
    // can end the block. The space suffices for one demo, so the old one must not count as live
    // either.
    earlier(kEarlier, kUID, kIP, "ann@example.org", state, now_->add(10min));
    EXPECT_TRUE(take()) << state;
  }
}

TEST_F(DemoTest, ChecksBeforeTheLock) {
  struct Case {
    std::string uid, ip, email, request;
    std::string error;
  } cases[] = {
      {"0F0E0D0C-0B0A-4909-8807-060504030201", std::string(kIP), "a@example.org",
       std::string(kRequest), "installation_uid must be a UUID"},
      {std::string(kUID), "nowhere", "a@example.org", std::string(kRequest),
       "demo client address is invalid"},
      {std::string(kUID), std::string(kIP), "a@", std::string(kRequest),
       "email must be a plain mailbox address"},
      {std::string(kUID), std::string(kIP), "a@example.org", "{" + std::string(kRequest) + "/",
       "onboarding_request_id must be a UUID"},
  };
  // Each case spoils one value and keeps the others valid, so the error text shows which check
  // refused it.
  for (const Case& c : cases) {
    base::Result<TakeReceipt> r = take(c.uid, c.ip, c.email, c.request);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  DemoAdmission incomplete = admission();
  // An empty function counts as a missing parameter and is refused before it could be called.
  incomplete.FreeBytes = nullptr;
  base::Result<TakeReceipt> r = open().TakeDemo("a@example.org", kUID, kIP, kRequest, incomplete);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "demo admission is incomplete");
  EXPECT_TRUE(names(path("operations")).empty());
}

}  // namespace
}  // namespace torvex::onboarding
