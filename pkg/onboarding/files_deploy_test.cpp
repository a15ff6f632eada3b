/*
 * Takes an authorized operation through the claim by the worker and the later steps up to
 * activation, and checks what each step stores, refuses or leaves alone. The fixture builds a
 * bundle in a chosen state, writes it to its file, runs a step through a newly opened Files and
 * reads the record back. Raw file bytes are compared wherever a call must not write, which covers
 * both refusals and repeats. Tables drive the two broad tests: one lists situations a claim can
 * meet, the other runs each later step from each listed state with the right and a wrong deploy
 * request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {
namespace {

using std::chrono::minutes;

constexpr std::uint16_t kPort = 42000;
constexpr std::string_view kRequestA = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr std::string_view kRequestB = "1a2b3c4d-0000-4000-8000-00000000000b";
constexpr std::string_view kDeploy = "d0d0d0d0-0000-4000-8000-000000000001";
constexpr std::string_view kOtherDeploy = "d0d0d0d0-0000-4000-8000-000000000002";
// CompleteGeneratedIdentity only trims and compares this text, so it need not be a real key.
constexpr std::string_view kInstallKey = "ssh-ed25519 AAAAinstall laptop";
constexpr std::string_view kInstallPrint = "SHA256:print";

using testing::BareKey;

// Made by BareKey because the claim checks the form of the reconnect key. Different numbers stand
// for different keys, and the claim table uses 3 for a key that was never stored.
const std::string kHelperKey = BareKey(1);
const std::string kReconnectKey = BareKey(2);

// A new state has to be added here by hand, or the test of the later steps will not cover it.
const std::vector<std::string_view> kAllStates = {
    kStateAwaitingTunnel, kStateTunnelAuthorized,   kStateHelperAnnounced, kStateIdentityGenerated,
    kStateAccessStaged,   kStatePossessionVerified, kStateActive,          kStateExpired,
    kStateOTPExhausted};

class DeployStepsTest : public testing::StoreTest {
 public:
  std::string file(std::string_view request) const {
    return path("operations/" + std::string(request) + ".json");
  }
  // An operation in `state` bound to kDeploy and the session's keys (for
  // the states after the claim), `left` before its expiry.
  Bundle op(std::string_view request, std::string_view state, base::Duration left = minutes(10),
            std::uint16_t port = kPort) const {
    // The operation id does not depend on the state: several tests take it from an op() in one
    // state and use it for a record in another.
    Bundle b = bundle(request, state, now_->add(left), port);
    b.Operation.ApprovedPolicy.RealmID = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
    // Filled in so that the activation test can see both being cleared.
    b.Operation.OTPHash = "hash";
    b.Operation.OTPLocator = "LOCATOR1";
    // Expired and exhausted operations get the binding too, so when they are refused the reason is
    // their state and not a missing deploy request.
    if (state != kStateAwaitingTunnel && state != kStateTunnelAuthorized) {
      b.Operation.DeployRequestID = kDeploy;
      b.Operation.HelperHostPublicKey = kHelperKey;
      b.Operation.ReconnectPublicKey = kReconnectKey;
    }
    if (state == kStateIdentityGenerated || state == kStateAccessStaged ||
        state == kStatePossessionVerified || state == kStateActive) {
      b.Operation.InstallationPublicKey = kInstallKey;
      b.Operation.InstallationFingerprint = kInstallPrint;
    }
    // Has to equal the revision that the activation row of kLaterSteps passes, or a repeat on an
    // active operation would be refused instead of accepted.
    if (state == kStateActive) b.Operation.ServiceRevision = 7;
    return b;
  }
  void write(std::string_view request, const Bundle& b) { put(file(request), b); }
  Bundle read(std::string_view request) {
    Files f = open();
    // Goes through the store's own reader, so a step that wrote a record the store cannot read
    // back fails here as well.
    base::Result<Bundle> b = FilesInternal(f).readBundlePathLocked(file(request));
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(Bundle{});
  }
  // The order differs from the method's: deploy, reconnect, helper, port here, but port, deploy,
  // helper, reconnect there. The keys are plain strings, so the compiler would not notice a swap.
  base::Result<AuthGrant> claim(std::string_view deploy = kDeploy,
                                std::string_view reconnect = kReconnectKey,
                                std::string_view helper = kHelperKey, std::uint16_t port = kPort) {
    return open().ClaimAuthorizedHelper(port, deploy, helper, reconnect);
  }
  AuditEvent event(std::string_view name, std::string_view actor, const Bundle& b,
                   base::Time at) const {
    return AuditEvent{.Schema = "torvex.onboarding-audit/v1",
                      .Event = std::string(name),
                      .Actor = std::string(actor),
                      .ObjectType = "operation",
                      .ObjectID = b.Operation.OperationID,
                      .OperationID = b.Operation.OperationID,
                      .At = at};
  }
};

TEST_F(DeployStepsTest, FreshClaimBindsTheSession) {
  Bundle b = op(kRequestA, kStateTunnelAuthorized);
  write(kRequestA, b);
  // The added spaces and newlines must be gone from the stored keys, which the checks below
  // compare with the bare ones.
  base::Result<AuthGrant> g = claim(kDeploy, "  " + kReconnectKey + "\n", kHelperKey + "\n");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(*g, (AuthGrant{.OperationID = b.Operation.OperationID,
                           .ClientID = b.Operation.ClientID,
                           .ApprovedPolicy = b.Operation.ApprovedPolicy,
                           .AssignedReversePort = kPort,
                           .ExpiresAt = b.Operation.ExpiresAt}));
  Bundle after = read(kRequestA);
  EXPECT_EQ(after.Operation.State, "helper_announced");
  EXPECT_EQ(after.Operation.DeployRequestID, kDeploy);
  EXPECT_EQ(after.Operation.HelperHostPublicKey, kHelperKey);
  EXPECT_EQ(after.Operation.ReconnectPublicKey, kReconnectKey);
  // A single claim leaves two events in this order, both with the time of the one clock reading
  // the claim makes.
  EXPECT_EQ(after.Audit,
            (std::vector<AuditEvent>{event("tunnel_session_started", "torvex-worker", after, *now_),
                                     event("helper_announced", "torvex-worker", after, *now_)}));

  // The same session again: the same grant, nothing written.
  const std::string before = slurp(file(kRequestA));
  *now_ = now_->add(minutes(1));
  // The clock has moved by a minute, so a rewrite with new times would change the bytes. The keys
  // now come without the extra whitespace and still match what was stored.
  base::Result<AuthGrant> again = claim();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *g);
  EXPECT_EQ(slurp(file(kRequestA)), before);
}

TEST_F(DeployStepsTest, FreshClaimGivesAnEmptyClientAnId) {
  Bundle b = op(kRequestA, kStateTunnelAuthorized);
  b.Operation.ClientID.clear();
  write(kRequestA, b);
  base::Result<AuthGrant> g = claim();
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(base::IsCanonicalUuid(g->ClientID));
  // The new id has to be in the file as well, or a resumed session would get a different client
  // from the one first granted.
  EXPECT_EQ(read(kRequestA).Operation.ClientID, g->ClientID);
}

struct ClaimCase {
  std::string name;
  // A plain function pointer, so the lambdas capture nothing and get the fixture as an argument.
  // It is called twice for a refused case and has to give the same requests in the same order both
  // times.
  std::vector<std::pair<std::string_view, Bundle>> (*setup)(const DeployStepsTest&);
  std::string_view deploy = kDeploy;
  std::string reconnect = kReconnectKey;
  std::string helper = kHelperKey;
  std::uint16_t port = kPort;
  std::string want_error;  // empty: a grant for kRequestA's operation
};

TEST_F(DeployStepsTest, ClaimTable) {
  using T = const DeployStepsTest&;
  const std::string grant(ErrTunnelGrant.text());
  const std::vector<ClaimCase> cases = {
      {"two fresh on one port",
       [](T t) {
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)},
                            std::pair{kRequestB, t.op(kRequestB, kStateTunnelAuthorized)}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"fresh on another port",
       [](T t) {
         // Only A is on kPort. B is just as fresh but sits one port higher, so it does not make
         // the claim ambiguous.
         return std::vector{
             std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)},
             std::pair{kRequestB, t.op(kRequestB, kStateTunnelAuthorized, minutes(10), kPort + 1)}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, ""},
      {"fresh expired",
       [](T t) {
         // No time is left, so now equals ExpiresAt, and that already counts as expired.
         return std::vector{
             std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized, base::Duration::zero())}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"awaiting tunnel is not authorized",
       [](T t) {
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateAwaitingTunnel)}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"bound to another deploy request",
       [](T t) {
         // Everything but the deploy request matches, and that alone is enough for a refusal.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateHelperAnnounced)}};
       },
       kOtherDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"resumed with another reconnect key",
       [](T t) {
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateAccessStaged)}};
       },
       kDeploy, BareKey(3), kHelperKey, kPort, grant},
      {"resumed with another helper key",
       [](T t) {
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateAccessStaged)}};
       },
       kDeploy, kReconnectKey, BareKey(3), kPort, grant},
      {"resumable but expired",
       [](T t) {
         // The binding matches, but the expiry passed a minute ago and the operation is not active
         // yet.
         return std::vector{
             std::pair{kRequestA, t.op(kRequestA, kStateIdentityGenerated, -minutes(1))}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"active long expired",
       [](T t) {
         // Ten hours past its expiry, yet the grant is given: an active operation is resumed
         // regardless of ExpiresAt.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateActive, -minutes(600))}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, ""},
      {"expired state is not resumed",
       [](T t) {
         // Ten minutes are left and the binding matches, so it is the state alone that rules this
         // one out.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateExpired)}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"resumed and a fresh one",
       [](T t) {
         // A would be resumed and B would be claimed afresh. Either alone would do, but together
         // on one port they are refused.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStatePossessionVerified)},
                            std::pair{kRequestB, t.op(kRequestB, kStateTunnelAuthorized)}};
       },
       kDeploy, kReconnectKey, kHelperKey, kPort, grant},
      {"empty reconnect key comes first",
       [](T) { return std::vector<std::pair<std::string_view, Bundle>>{}; }, kDeploy, "", "", 0,
       "public key must be one bare ssh-ed25519 key"},
      {"reconnect key with a comment",
       [](T t) {
         // The key itself is right; the comment after it makes it no longer bare.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)}};
       },
       kDeploy, kReconnectKey + " laptop", kHelperKey, kPort,
       "public key must be one bare ssh-ed25519 key"},
      {"empty helper key",
       [](T t) {
         // A single space is trimmed to nothing and so counts as a missing key.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)}};
       },
       kDeploy, kReconnectKey, " ", kPort, grant},
      {"port 0",
       [](T t) {
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)}};
       },
       kDeploy, kReconnectKey, kHelperKey, 0, grant},
      {"deploy id not a UUID",
       [](T t) {
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)}};
       },
       "deploy-1", kReconnectKey, kHelperKey, kPort, "deploy_request_id must be a UUID"},
      {"upper-case deploy id is a UUID",
       [](T t) {
         // The form check accepts upper case. That is enough here because a fresh operation has no
         // earlier id to be compared with.
         return std::vector{std::pair{kRequestA, t.op(kRequestA, kStateTunnelAuthorized)}};
       },
       "D0D0D0D0-0000-4000-8000-000000000001", kReconnectKey, kHelperKey, kPort, ""},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : names(path("operations"))) {
      // Removes the bundles of the previous case, which would otherwise show up as further
      // candidates on the same port.
      std::remove(path("operations/" + n).c_str());
    }
    std::vector<std::string> before;
    for (const auto& [request, b] : c.setup(*this)) {
      write(request, b);
      // Kept in the order setup returns the records, which the loop after a refusal relies on when
      // it counts through them.
      before.push_back(slurp(file(request)));
    }
    base::Result<AuthGrant> g = claim(c.deploy, c.reconnect, c.helper, c.port);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().text(), c.want_error);
      std::size_t i = 0;
      // Setup runs again only to name the requests; the files are compared with the bytes kept
      // before the claim.
      for (const auto& [request, b] : c.setup(*this)) EXPECT_EQ(slurp(file(request)), before[i++]);
      continue;
    }
    ASSERT_TRUE(g) << g.error().text();
    // Names the operation of A, so a grant taken from B's record would fail here.
    EXPECT_EQ(g->OperationID, op(kRequestA, kStateActive).Operation.OperationID);
  }
}

TEST_F(DeployStepsTest, ClaimStopsAtAnUnreadableBundleAndSkipsClaims) {
  write(kRequestB, op(kRequestB, kStateTunnelAuthorized));
  // A claim in progress is no bundle, whatever it holds.
  spit(path("operations/.claim-" + std::string(kRequestA) + ".json"), "not json");
  base::Result<AuthGrant> g = claim();
  ASSERT_TRUE(g) << g.error().text();

  // The record of B still matches, but the scan reads on after a match, so the unreadable file
  // fails the claim wherever it sorts.
  spit(file(kRequestA), "{}", 0644);
  g = claim();
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().text().find("unsafe type or permissions"), std::string::npos)
      << g.error().text();
}

TEST_F(DeployStepsTest, StepsNeedTheOperationsArea) {
  write(kRequestA, op(kRequestA, kStateIdentityGenerated));
  // Each area but operations is wanted here, and the 0x2 in the message is the bit that is
  // lacking.
  Files f = open(AreaTickets | AreaAudit);
  const std::string want = "onboarding repository access does not include required areas 0x2";
  EXPECT_EQ(f.ClaimAuthorizedHelper(kPort, kDeploy, kHelperKey, kReconnectKey).error().text(),
            want);
  const std::string id = op(kRequestA, kStateActive).Operation.OperationID;
  EXPECT_EQ(f.CompleteGeneratedIdentity(id, kDeploy, kInstallKey, kInstallPrint).text(), want);
  EXPECT_EQ(f.CompleteAccessStaged(id, kDeploy).text(), want);
  EXPECT_EQ(f.CompletePossessionProof(id, kDeploy).text(), want);
  EXPECT_EQ(f.CompleteActivation(id, kDeploy, 3).text(), want);
  // The revision is judged before anything else.
  EXPECT_EQ(f.CompleteActivation(id, kDeploy, 0).text(), "service revision must be positive");
}

// One later step: the state it leaves, the one it enters, and how to run it.
struct LaterStep {
  std::string_view name;
  std::string_view from;
  std::string_view to;
  // Gives the steps one common signature, so the test can run them alike although their arguments
  // differ.
  base::Error (*run)(const Files&, const std::string&, std::string_view);
  // The audit events the step adds, in the order they must be stored.
  std::vector<std::string_view> events;
  std::string_view actor;
};

// The rows form a chain: the state one step enters is the state the next one leaves.
const LaterStep kLaterSteps[] = {
    {"identity",
     kStateHelperAnnounced,
     kStateIdentityGenerated,
     [](const Files& f, const std::string& id, std::string_view deploy) {
       return f.CompleteGeneratedIdentity(id, deploy, kInstallKey, kInstallPrint);
     },
     {"helper_verified", "identity_generated"},
     "torvex-worker"},
    {"access staged",
     kStateIdentityGenerated,
     kStateAccessStaged,
     [](const Files& f, const std::string& id, std::string_view deploy) {
       return f.CompleteAccessStaged(id, deploy);
     },
     {"access_staged"},
     "torvex-activate"},
    {"possession proved",
     kStateAccessStaged,
     kStatePossessionVerified,
     [](const Files& f, const std::string& id, std::string_view deploy) {
       return f.CompletePossessionProof(id, deploy);
     },
     {"possession_verified"},
     "torvex-activate"},
    {"activation",
     kStatePossessionVerified,
     kStateActive,
     [](const Files& f, const std::string& id, std::string_view deploy) {
       // The 7 is also what op() stores for an active operation; the already-done round depends on
       // the two being equal.
       return f.CompleteActivation(id, deploy, 7);
     },
     {"client_activated"},
     "torvex-activate"},
};

TEST_F(DeployStepsTest, EachLaterStepFromEveryState) {
  // Taken from an active bundle but valid for each state below, since the id does not change with
  // the state.
  const std::string id = op(kRequestA, kStateActive).Operation.OperationID;
  for (const LaterStep& step : kLaterSteps) {
    for (std::string_view state : kAllStates) {
      for (std::string_view deploy : {kDeploy, kOtherDeploy}) {
        SCOPED_TRACE(std::string(step.name) + " from " + std::string(state) + " for " +
                     std::string(deploy));
        Bundle b = op(kRequestA, state);
        if (state == step.from && step.from == kStateHelperAnnounced) {
          b.Operation.InstallationPublicKey.clear();
          b.Operation.InstallationFingerprint.clear();
        }
        // Overwrites the record left by the previous round, so the rounds do not build on each
        // other.
        write(kRequestA, b);
        const std::string before = slurp(file(kRequestA));
        base::Error err = step.run(open(), id, deploy);
        // Before the claim the record has no deploy request, so in those two states even the right
        // one cannot match.
        const bool bound =
            deploy == kDeploy && state != kStateAwaitingTunnel && state != kStateTunnelAuthorized;
        // Only the state the step leaves and the one it enters are acceptable. Staging access on
        // an already active operation, for instance, is refused although that point was passed
        // long ago.
        if (!bound || (state != step.from && state != step.to)) {
          EXPECT_TRUE(err.is(ErrTunnelGrant)) << err.text();
          EXPECT_EQ(slurp(file(kRequestA)), before);
          continue;
        }
        ASSERT_FALSE(err) << err.text();
        if (state == step.to) {  // already done
          EXPECT_EQ(slurp(file(kRequestA)), before);
          continue;
        }
        Bundle after = read(kRequestA);
        EXPECT_EQ(after.Operation.State, step.to);
        std::vector<AuditEvent> want;
        // The clock stands still during a round, so the second identity event carries this time
        // too, although it is stamped from a reading of its own.
        for (std::string_view e : step.events) want.push_back(event(e, step.actor, after, *now_));
        EXPECT_EQ(after.Audit, want);
      }
    }
  }
}

TEST_F(DeployStepsTest, IdentityIsStoredTrimmedAndRepeatsMustMatchIt) {
  Bundle b = op(kRequestA, kStateHelperAnnounced);
  write(kRequestA, b);
  const std::string& id = b.Operation.OperationID;
  Files f = open();
  // The newline and the leading space are trimmed before storing. The returned error converts to
  // false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(f.CompleteGeneratedIdentity(id, kDeploy, std::string(kInstallKey) + "\n",
                                           " " + std::string(kInstallPrint)));
  Operation stored = read(kRequestA).Operation;
  EXPECT_EQ(stored.InstallationPublicKey, kInstallKey);
  EXPECT_EQ(stored.InstallationFingerprint, kInstallPrint);
  // The repeat compares untrimmed text with what was stored.
  EXPECT_FALSE(f.CompleteGeneratedIdentity(id, kDeploy, kInstallKey, kInstallPrint));
  // The same key with a newline was accepted the first time but is refused now: the operation has
  // left helper_announced, and the untrimmed text does not equal the stored one.
  EXPECT_TRUE(
      f.CompleteGeneratedIdentity(id, kDeploy, std::string(kInstallKey) + "\n", kInstallPrint)
          .is(ErrTunnelGrant));
  EXPECT_TRUE(f.CompleteGeneratedIdentity(id, kDeploy, "ssh-ed25519 other x", kInstallPrint)
                  .is(ErrTunnelGrant));
  // Blank texts are no identity.
  write(kRequestA, b);
  // The record was put back to helper_announced just before, so the refusal comes from the blank
  // key and not from the state.
  EXPECT_TRUE(f.CompleteGeneratedIdentity(id, kDeploy, " ", kInstallPrint).is(ErrTunnelGrant));
  // A request id is not an operation id, so the lookup finds nothing and its own error comes back
  // instead of ErrTunnelGrant.
  EXPECT_EQ(f.CompleteGeneratedIdentity(kRequestB, kDeploy, kInstallKey, kInstallPrint).text(),
            "onboarding record not found");
}

TEST_F(DeployStepsTest, ActivationRecordsTheRevisionAndForgetsTheCode) {
  Bundle b = op(kRequestA, kStatePossessionVerified);
  // Starts above zero so that the reset to 0 can be seen.
  b.Operation.AttemptsLeft = 2;
  write(kRequestA, b);
  const std::string& id = b.Operation.OperationID;
  Files f = open();
  ASSERT_FALSE(f.CompleteActivation(id, kDeploy, 7));
  Bundle after = read(kRequestA);
  EXPECT_EQ(after.Operation.State, "active");
  EXPECT_EQ(after.Operation.ServiceRevision, 7);
  EXPECT_EQ(after.Operation.ActivatedAt, *now_);
  // CompleteActivation itself sets only the revision and the time, so these resets come from the
  // transition.
  EXPECT_EQ(after.Operation.OTPHash, "");
  EXPECT_EQ(after.Operation.OTPLocator, "");
  EXPECT_EQ(after.Operation.AttemptsLeft, 0);
  const std::string stored = slurp(file(kRequestA));
  // The members must be missing from the JSON altogether, not present as empty strings.
  EXPECT_EQ(stored.find("otp_hash"), std::string::npos);
  EXPECT_EQ(stored.find("otp_locator"), std::string::npos);

  *now_ = now_->add(minutes(1));
  // A minute later the repeat still succeeds and leaves the bytes alone, so ActivatedAt keeps the
  // time of the first activation.
  EXPECT_FALSE(f.CompleteActivation(id, kDeploy, 7));
  EXPECT_EQ(slurp(file(kRequestA)), stored);
  EXPECT_TRUE(f.CompleteActivation(id, kDeploy, 8).is(ErrTunnelGrant));
}

TEST_F(DeployStepsTest, LaterStepsIgnoreExpiry) {
  // Five minutes past its expiry. A claim would refuse this operation, but once the session is
  // bound the remaining steps may still finish.
  Bundle b = op(kRequestA, kStateIdentityGenerated, -minutes(5));
  write(kRequestA, b);
  EXPECT_FALSE(open().CompleteAccessStaged(b.Operation.OperationID, kDeploy));
}

}  // namespace
}  // namespace torvex::onboarding
