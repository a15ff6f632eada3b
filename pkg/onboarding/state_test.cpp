/*
 * Checks the transition table and `advance` against a second life cycle written out by hand. Each
 * row of `kLifeCycle` is tried from the names in `kEveryState`: an allowed pair must change a
 * seeded bundle as the row says, a refused pair must leave it equal to a copy taken before.
 * Allowed pairs are counted and compared with the size of the table, so a surplus row fails too.
 * The remaining tests look at cleared fields, final states, a failed code mail and port holding.
 * Bundles live in memory; no store is opened.
 */
#include "pkg/onboarding/state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace torvex::onboarding {
namespace {

// The names are spelled out instead of taken from the `kState...` constants, so a constant whose
// text changes fails here. "" is where creation steps start, and "unknown_state" must be refused
// by all steps. A new state belongs in this list too, or none of its pairs is tried.
const std::vector<std::string> kEveryState = {
    "",  // no operation yet
    "awaiting_tunnel",
    "tunnel_authorized",
    "tunnel_started",
    "helper_announced",
    "identity_generated",
    "access_staged",
    "possession_verified",
    "active",
    "expired",
    "otp_exhausted",
    "unknown_state",
};

// One row covers as many table rows as `from` has names: `kOTPRejected` with two source states
// stands for two. A step whose target depends on the source state has several rows, such as
// `kOTPExhausted`, which ends an operation awaiting its tunnel but keeps an authorized one where
// it is.
struct Expected {
  Step step;
  std::set<std::string> from;
  std::string to;  // empty: the state stays as it is
  std::vector<std::string> events;
  std::string actor;
};

// Serves twice: as the source states of `kExpiryPass` and as the expected answer of `holds_port`.
const std::set<std::string> kNotFinal = {
    "awaiting_tunnel",    "tunnel_authorized", "tunnel_started",     "helper_announced",
    "identity_generated", "access_staged",     "possession_verified"};

// The life cycle, written out independently of the implementation's table.
const Expected kLifeCycle[] = {
    {Step::kClaim, {""}, "awaiting_tunnel", {"onboarding_started"}, "torvex-onboard"},
    {Step::kInvitationAccepted,
     {"awaiting_tunnel"},
     "awaiting_tunnel",
     {"invitation_accepted"},
     "torvex-onboard"},
    {Step::kDemoStarted,
     {"awaiting_tunnel"},
     "awaiting_tunnel",
     {"demo_onboarding_started"},
     "torvex-onboard"},
    {Step::kMobilePairingCreated,
     {""},
     "awaiting_tunnel",
     {"mobile_pairing_created"},
     "torvex-mobile-pairing"},
    {Step::kRealmBound,
     {"awaiting_tunnel"},
     "tunnel_authorized",
     {"realm_bound", "tunnel_authorized"},
     "torvex-ssh-auth"},
    {Step::kRealmCreated,
     {"awaiting_tunnel"},
     "tunnel_authorized",
     {"realm_created", "tunnel_authorized"},
     "torvex-ssh-auth"},
    {Step::kOTPReaccepted,
     {"tunnel_authorized"},
     "tunnel_authorized",
     {"tunnel_authorized"},
     "torvex-ssh-auth"},
    {Step::kOTPRejected,
     {"awaiting_tunnel", "tunnel_authorized"},
     "",
     {"otp_rejected"},
     "torvex-ssh-auth"},
    {Step::kOTPExhausted,
     {"awaiting_tunnel"},
     "otp_exhausted",
     {"otp_exhausted"},
     "torvex-ssh-auth"},
    // Past its code the operation may still be deployed: exhausting the
    // attempts then forgets the code but ends nothing.
    {Step::kOTPExhausted,
     {"tunnel_authorized"},
     "tunnel_authorized",
     {"otp_exhausted"},
     "torvex-ssh-auth"},
    {Step::kOTPExpired,
     {"awaiting_tunnel", "tunnel_authorized"},
     "expired",
     {"otp_expired"},
     "torvex-ssh-auth"},
    {Step::kReconnectAuthorized,
     {"helper_announced", "identity_generated", "access_staged", "possession_verified"},
     "",
     {"tunnel_reconnect_authorized"},
     "torvex-ssh-auth"},
    {Step::kHelperAnnounced,
     {"tunnel_authorized"},
     "helper_announced",
     {"tunnel_session_started", "helper_announced"},
     "torvex-worker"},
    {Step::kIdentityGenerated,
     {"helper_announced"},
     "identity_generated",
     {"helper_verified", "identity_generated"},
     "torvex-worker"},
    {Step::kMobileKeyPushed,
     {"tunnel_authorized"},
     "identity_generated",
     {"mobile_key_pushed", "identity_generated"},
     "torvex-mobile-onboard"},
    {Step::kAccessStaged,
     {"identity_generated"},
     "access_staged",
     {"access_staged"},
     "torvex-activate"},
    {Step::kPossessionVerified,
     {"access_staged"},
     "possession_verified",
     {"possession_verified"},
     "torvex-activate"},
    {Step::kActivated, {"possession_verified"}, "active", {"client_activated"}, "torvex-activate"},
    {Step::kExpiryPass, kNotFinal, "expired", {"onboarding_expired"}, "torvex-operation"},
    // Only an operation still waiting for its tunnel depends on its code mail;
    // any other records the failure and stays as it is.
    {Step::kMailFailed, {"awaiting_tunnel"}, "expired", {"mail_failed"}, "torvex-mail"},
    {Step::kMailFailed,
     {"tunnel_authorized", "tunnel_started", "helper_announced", "identity_generated",
      "access_staged", "possession_verified", "active", "expired", "otp_exhausted"},
     "",
     {"mail_failed"},
     "torvex-mail"},
};

// Fills the fields a step can clear, so that each effect shows: attempts of 3 become 2 when
// decremented, 0 when zeroed and stay 3 otherwise, and a cleared text turns empty.
Bundle InState(const std::string& state) {
  Bundle b;
  b.Operation.OperationID = "9f1e2d3c-4b5a-4968-8776-655443322110";
  b.Operation.State = state;
  b.Operation.OTPHash = "hash";
  b.Operation.OTPLocator = "LOCATOR1";
  b.Operation.ProposedRealmID = "realm";
  b.Operation.AttemptsLeft = 3;
  b.Outbox.OTP = "CODE";
  b.Outbox.DeliveryAddress = "a@example.org";
  // One event is there beforehand, so a step that replaced the trail instead of appending to it
  // would be noticed; new events start at index 1.
  b.Audit.push_back(AuditEvent{.Schema = "s",
                               .Event = "earlier",
                               .Actor = "a",
                               .ObjectType = "operation",
                               .ObjectID = "o",
                               .OperationID = "o",
                               .At = {}});
  return b;
}

TEST(StateMachineTest, EveryStepFromEveryState) {
  const base::Time now = base::Time::FromUnix(1'750'000'000);
  std::size_t allowed = 0;
  // Source states of a step gathered over all its rows. One row alone cannot tell that a step is
  // refused from a state, since another row may allow it.
  std::map<Step, std::set<std::string>> allowed_from;
  for (const Expected& want : kLifeCycle) {
    allowed_from[want.step].insert(want.from.begin(), want.from.end());
  }
  for (const Expected& want : kLifeCycle) {
    for (const std::string& from : kEveryState) {
      SCOPED_TRACE("step " + std::to_string(static_cast<int>(want.step)) + " from \"" + from +
                   "\"");
      Bundle b = InState(from);
      const Bundle before = b;
      if (!want.from.contains(from)) {
        // For the first `kOTPExhausted` row "tunnel_authorized" is not among the sources, yet the
        // second row allows it; expecting a refusal here would be wrong.
        if (allowed_from[want.step].contains(from)) continue;  // another row's case
        EXPECT_FALSE(advance(b, want.step, now));
        EXPECT_EQ(b, before);
        EXPECT_EQ(find_transition(want.step, from), nullptr);
        continue;
      }
      ASSERT_TRUE(advance(b, want.step, now));
      // The rows above allow 40 pairs in all: `kExpiryPass` gives seven, `kMailFailed` one and
      // nine. A pair listed in two rows would count twice and break the comparison at the end.
      ++allowed;
      EXPECT_EQ(b.Operation.State, want.to.empty() ? from : want.to);
      // Fatal, because the loop below indexes the trail and would run past its end if events were
      // missing.
      ASSERT_EQ(b.Audit.size(), 1 + want.events.size());
      for (std::size_t i = 0; i < want.events.size(); ++i) {
        const AuditEvent& e = b.Audit[1 + i];
        EXPECT_EQ(e.Schema, "torvex.onboarding-audit/v1");
        EXPECT_EQ(e.Event, want.events[i]);
        EXPECT_EQ(e.Actor, want.actor);
        EXPECT_EQ(e.ObjectType, "operation");
        EXPECT_EQ(e.ObjectID, b.Operation.OperationID);
        EXPECT_EQ(e.OperationID, b.Operation.OperationID);
        EXPECT_EQ(e.At, now);
      }
    }
  }
  // Nothing in the table beyond the life cycle above.
  EXPECT_EQ(transitions().size(), allowed);
}

// Final states may still be sources, since `kMailFailed` records its event from them; what the
// table must not do is name a different target.
TEST(StateMachineTest, FinalStatesAreNeverLeft) {
  for (const Transition& t : transitions()) {
    if (is_final_state(t.from)) {
      EXPECT_EQ(t.to, t.from);
    }
  }
}

TEST(StateMachineTest, AFailedCodeMailLeavesAProgressingOperationAlone) {
  for (const std::string state : {"tunnel_authorized", "possession_verified", "active"}) {
    Bundle b = InState(state);
    ASSERT_TRUE(advance(b, Step::kMailFailed, {}));
    EXPECT_EQ(b.Operation.State, state);
    EXPECT_EQ(b.Operation.OTPHash, "hash");
    EXPECT_EQ(b.Operation.OTPLocator, "LOCATOR1");
    EXPECT_EQ(b.Operation.AttemptsLeft, 3);
    EXPECT_EQ(b.Audit.back().Event, "mail_failed");
  }
}

// Values expected after one step on a bundle from `InState`; whatever equals the seed ("hash",
// "LOCATOR1", "realm", 3) was left alone.
struct EffectCase {
  Step step;
  std::string from;
  std::string hash, locator, proposed;
  std::int64_t attempts;
  bool outbox_wiped;
};

// The code's hash and its locator can be cleared apart: `kHelperAnnounced` drops the hash and
// keeps the locator, while `kMobileKeyPushed` drops both. Among these cases only the expiry pass
// wipes the outbox.
TEST(StateMachineTest, EffectsOfEachStep) {
  const EffectCase cases[] = {
      // The accepted code is kept until the deployment's claim or the key push.
      {Step::kRealmBound, "awaiting_tunnel", "hash", "LOCATOR1", "", 3, false},
      {Step::kRealmCreated, "awaiting_tunnel", "hash", "LOCATOR1", "", 3, false},
      {Step::kOTPReaccepted, "tunnel_authorized", "hash", "LOCATOR1", "realm", 3, false},
      {Step::kOTPRejected, "awaiting_tunnel", "hash", "LOCATOR1", "realm", 2, false},
      {Step::kOTPRejected, "tunnel_authorized", "hash", "LOCATOR1", "realm", 2, false},
      {Step::kOTPExhausted, "awaiting_tunnel", "", "", "realm", 0, false},
      {Step::kOTPExhausted, "tunnel_authorized", "", "", "realm", 0, false},
      {Step::kOTPExpired, "awaiting_tunnel", "", "", "realm", 3, false},
      {Step::kOTPExpired, "tunnel_authorized", "", "", "realm", 3, false},
      {Step::kReconnectAuthorized, "access_staged", "hash", "LOCATOR1", "realm", 3, false},
      {Step::kHelperAnnounced, "tunnel_authorized", "", "LOCATOR1", "realm", 3, false},
      {Step::kMobileKeyPushed, "tunnel_authorized", "", "", "realm", 3, false},
      {Step::kActivated, "possession_verified", "", "", "realm", 0, false},
      {Step::kExpiryPass, "helper_announced", "", "", "realm", 0, true},
      {Step::kMailFailed, "awaiting_tunnel", "", "", "realm", 0, false},
  };
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    Bundle b = InState(c.from);
    ASSERT_TRUE(advance(b, c.step, {}));
    EXPECT_EQ(b.Operation.OTPHash, c.hash);
    EXPECT_EQ(b.Operation.OTPLocator, c.locator);
    EXPECT_EQ(b.Operation.ProposedRealmID, c.proposed);
    EXPECT_EQ(b.Operation.AttemptsLeft, c.attempts);
    EXPECT_EQ(b.Outbox.OTP.empty(), c.outbox_wiped);
    EXPECT_EQ(b.Outbox.DeliveryAddress.empty(), c.outbox_wiped);
  }
}

TEST(StateMachineTest, PortHoldingAndLiveness) {
  const base::Time now = base::Time::FromUnix(1'750'000'000);
  for (const std::string& state : kEveryState) {
    // Includes "" and "unknown_state", neither of which may hold a port.
    EXPECT_EQ(holds_port(state), kNotFinal.contains(state)) << state;
  }
  Operation op;
  op.State = "awaiting_tunnel";
  // One nanosecond before `expires_at` is still live, the instant itself is not: the bound is
  // exclusive.
  op.ExpiresAt = now.add(std::chrono::nanoseconds(1));
  EXPECT_TRUE(is_live(op, now));
  op.ExpiresAt = now;
  EXPECT_FALSE(is_live(op, now));
  // With an hour left only the state decides, and "active" no longer holds a port.
  op.ExpiresAt = now.add(std::chrono::hours(1));
  op.State = "active";
  EXPECT_FALSE(is_live(op, now));
}

}  // namespace
}  // namespace torvex::onboarding
