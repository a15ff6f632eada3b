/*
 * Tests the life of a mobile pairing against a real store directory: creation, the tunnel login
 * and the device's claim. The fixture opens a store with a clock the tests can move, and its
 * helpers take a pairing through the login and read the stored bundle back. Tests compare the
 * files on disk as well as the returned values, so that refusals can be shown to leave no trace.
 * The claims after a login must happen within the 300 seconds a pairing lasts on the fixture's
 * clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ed25519.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {
namespace {

using std::chrono::seconds;

constexpr std::string_view kRealm = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";
constexpr std::string_view kPrint = "SHA256:devicefingerprint";

using testing::BareKey;

// The store is opened afresh in SetUp after the base fixture has prepared its own state, which
// open() relies on.
class MobilePairingTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    files_ = std::make_unique<Files>(open());
  }
  // A new pairing whose code the tunnel login then accepted.
  std::pair<std::string, TakeReceipt> authorized(
      const std::vector<MobileRepositoryGrant>& repos = {}) {
    // A failed creation returns an empty pair here, because an EXPECT records the failure but does
    // not stop the helper.
    auto made = files_->CreateMobilePairing(kRealm, repos);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return {};
    // The login is what moves the operation from awaiting its tunnel to tunnel-authorized, the one
    // state a claim accepts.
    base::Result<AuthGrant> login = files_->AuthenticateOTP(made->first);
    EXPECT_TRUE(login) << login.error().text();
    return *made;
  }
  // The file is named after the onboarding request, not the operation. A failed read is recorded
  // and gives an empty bundle, so the test's later checks still run.
  Bundle read(const TakeReceipt& r) {
    base::Result<Bundle> b = FilesInternal(*files_).readBundlePathLocked(
        path("operations/" + r.OnboardingRequestID + ".json"));
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(Bundle{});
  }
  // Joins each event with its actor as "event/actor" in stored order, so one string comparison
  // checks both.
  std::vector<std::string> events(const Bundle& b) {
    std::vector<std::string> out;
    for (const AuditEvent& e : b.Audit) out.push_back(e.Event + "/" + e.Actor);
    return out;
  }

  std::unique_ptr<Files> files_;
};

TEST_F(MobilePairingTest, CreatesAnOperationAwaitingItsTunnel) {
  auto made = files_->CreateMobilePairing(kRealm, {});
  ASSERT_TRUE(made) << made.error().text();
  const auto& [code, receipt] = *made;
  // The 25 characters are an 8-character locator, a dash and 16 more characters.
  EXPECT_EQ(code.size(), 25u);
  EXPECT_EQ(code[8], '-');
  EXPECT_EQ(receipt.AssignedReversePort, 0);
  EXPECT_EQ(receipt.ExpiresAt, now_->add(seconds(300)));
  const Bundle b = read(receipt);
  const Operation& op = b.Operation;
  EXPECT_EQ(op.State, kStateAwaitingTunnel);
  EXPECT_EQ(op.ApprovedPolicy.Kind, "mobile");
  EXPECT_EQ(op.ApprovedPolicy.RealmID, kRealm);
  // The locator is the part before the dash and is stored in the clear, while the hash covers the
  // whole code with its dash.
  EXPECT_EQ(op.OTPLocator, code.substr(0, 8));
  EXPECT_EQ(op.OTPHash, FilesInternal(*files_).hashOTP(code));
  EXPECT_EQ(op.AttemptsLeft, options_.OTPAttempts);
  EXPECT_EQ(op.CreatedAt, *now_);
  EXPECT_TRUE(base::ParseUuid(op.ClientID));
  // The code goes back to the caller directly, so a pairing leaves the mail outbox empty and there
  // is nothing for the mail claim to send.
  EXPECT_EQ(b.Outbox, MailOutboxEntry{});
  EXPECT_EQ(events(b), std::vector<std::string>{"mobile_pairing_created/torvex-mobile-pairing"});
  const std::string text = slurp(path("operations/" + receipt.OnboardingRequestID + ".json"));
  // An empty repository list is left out of the JSON altogether, not written as an empty array.
  EXPECT_EQ(text.find("\"repositories\""), std::string::npos) << text;
  EXPECT_EQ(text.find(code), std::string::npos) << "the code itself is never stored";
  base::Result<Operation> got = files_->GetOperation(receipt.OperationID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, op);

  // With repositories given, the list must come back from disk with its order and all three values
  // of each grant intact.
  auto with = files_->CreateMobilePairing(kRealm, {{"r1", "rw", ""}, {"r2", "r", "required"}});
  ASSERT_TRUE(with);
  EXPECT_EQ(read(with->second).Operation.ApprovedPolicy.Repositories,
            (std::vector<MobileRepositoryGrant>{{"r1", "rw", ""}, {"r2", "r", "required"}}));
}

TEST_F(MobilePairingTest, CreationRefusals) {
  auto r = files_->CreateMobilePairing("not-a-uuid", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "realm_id must be a UUID");
  // The refusal comes before any write, so the directory must still be empty.
  EXPECT_TRUE(names(path("operations")).empty());
  // This store has the OTP secret but lacks the audit area, which creation needs along with
  // operations. The next one has both areas but no secret.
  r = open(AreaOperations, true).CreateMobilePairing(kRealm, {});
  ASSERT_FALSE(r);
  r = open(AreaOperations | AreaAudit, false).CreateMobilePairing(kRealm, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "onboarding repository access does not include OTP secret");
  EXPECT_TRUE(names(path("operations")).empty());
}

TEST_F(MobilePairingTest, ClaimStagesTheDeviceKeyOnce) {
  auto [code, receipt] = authorized({{"r1", "rw", ""}});
  // The code is given in lower case here, and in the call also with blanks and a newline around
  // it, to show that parsing accepts what a person might type.
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = BareKey(7);
  base::Result<ActivationGrant> grant =
      files_->ClaimAuthorizedMobilePush("  " + typed + " \n", " " + key + "\n", kPrint);
  ASSERT_TRUE(grant) << grant.error().text();
  const Bundle b = read(receipt);
  const Operation& op = b.Operation;
  EXPECT_EQ(op.State, kStateIdentityGenerated);
  EXPECT_TRUE(base::ParseUuid(op.DeployRequestID));
  // The stored key is the bare key plus a comment made from the client identifier, so the
  // surrounding blanks in the input must be gone.
  EXPECT_EQ(op.InstallationPublicKey, key + " torvex:" + op.ClientID);
  EXPECT_EQ(op.InstallationFingerprint, kPrint);
  const std::string text = slurp(path("operations/" + receipt.OnboardingRequestID + ".json"));
  // A claimed record no longer carries its locator.
  EXPECT_EQ(text.find("otp_locator"), std::string::npos) << text;
  const std::vector<std::string> ev = events(b);
  // One claim adds two events, the push and the generated identity, so the check looks at the last
  // two and leaves the earlier ones open.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], "mobile_key_pushed/torvex-mobile-onboard");
  EXPECT_EQ(ev.back(), "identity_generated/torvex-mobile-onboard");

  EXPECT_EQ(grant->OperationID, op.OperationID);
  EXPECT_EQ(grant->ClientID, op.ClientID);
  EXPECT_EQ(grant->RealmID, kRealm);
  EXPECT_EQ(grant->Kind, "mobile");
  EXPECT_EQ(grant->Repositories, (std::vector<MobileRepositoryGrant>{{"r1", "rw", ""}}));
  EXPECT_EQ(grant->DeployRequestID, op.DeployRequestID);
  EXPECT_EQ(grant->InstallationPublicKey, op.InstallationPublicKey);
  EXPECT_EQ(grant->ExpiresAt, op.ExpiresAt);

  // The same code and key fail the second time, because the operation has left the
  // tunnel-authorized state.
  auto again = files_->ClaimAuthorizedMobilePush(code, key, kPrint);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrTunnelGrant));
}

TEST_F(MobilePairingTest, ClaimRefusals) {
  const std::string key = BareKey(7);
  // Not yet through the tunnel login.
  auto waiting = files_->CreateMobilePairing(kRealm, {});
  ASSERT_TRUE(waiting);
  auto r = files_->ClaimAuthorizedMobilePush(waiting->first, key, kPrint);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTunnelGrant));

  auto [code, receipt] = authorized();
  // Kept so that each refusal below can be checked to leave the file byte for byte unchanged.
  const std::string before = slurp(path("operations/" + receipt.OnboardingRequestID + ".json"));
  // The right locator with another code claims nothing.
  const std::string forged = code.substr(0, 9) + std::string(16, code[9] == 'A' ? 'B' : 'A');
  struct Case {
    const char* name;
    std::string token, key, print, error;
  };
  // The forged code keeps the first nine characters, locator and dash, and fills the rest with 16
  // equal letters. It uses B when the real code has A in the tenth place and A otherwise, so it
  // always differs from the real one.
  const std::vector<Case> cases = {
      {"bad token", "ABC", key, std::string(kPrint), "invalid onboarding OTP"},
      {"key with comment", code, key + " phone", std::string(kPrint),
       "public key must be one bare ssh-ed25519 key"},
      {"two keys", code, key + "\n" + key, std::string(kPrint),
       "public key must be one bare ssh-ed25519 key"},
      {"empty fingerprint", code, key, "  ", "authorized tunnel grant unavailable"},
      {"wrong code", forged, key, std::string(kPrint), "authorized tunnel grant unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = files_->ClaimAuthorizedMobilePush(c.token, c.key, c.print);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(slurp(path("operations/" + receipt.OnboardingRequestID + ".json")), before);
  }
  // A claim file is never read; the right code then claims.
  spit(path("operations/.claim-x.json"), "not json");
  // Success here also shows that the refused attempts above did not use up the pairing.
  EXPECT_TRUE(files_->ClaimAuthorizedMobilePush(code, key, kPrint));
}

TEST_F(MobilePairingTest, ExpiredOrAmbiguousClaimsNothing) {
  const std::string key = BareKey(7);
  auto [code, receipt] = authorized();
  *now_ = now_->add(seconds(300));
  // The clock now stands exactly at the expiry, 300 seconds after creation, which already counts
  // as expired.
  auto r = files_->ClaimAuthorizedMobilePush(code, key, kPrint);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTunnelGrant));

  // A second operation with the same locator: neither is claimed.
  auto [code2, receipt2] = authorized();
  // The twin keeps the locator, hash, state and expiry and changes only the two identifiers, so
  // the code fits both files equally well. The expired pairing from above is not a candidate and
  // plays no part.
  Bundle twin = read(receipt2);
  twin.Operation.OnboardingRequestID = "5d2c1b0a-9f8e-4d7c-8b6a-594837261599";
  twin.Operation.OperationID = "5d2c1b0a-9f8e-4d7c-8b6a-594837261598";
  put(path("operations/5d2c1b0a-9f8e-4d7c-8b6a-594837261599.json"), twin);
  r = files_->ClaimAuthorizedMobilePush(code2, key, kPrint);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTunnelGrant));
  // The original must stay claimable in state, since an ambiguous claim writes nothing.
  EXPECT_EQ(read(receipt2).Operation.State, kStateTunnelAuthorized);
}

}  // namespace
}  // namespace torvex::onboarding
