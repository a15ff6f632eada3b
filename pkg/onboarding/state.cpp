/*
 * Holds the state machine of an onboarding operation as one table and applies it to a bundle. A
 * row is found by step and current state; advance() then sets the new state, carries out the row's
 * effects on the operation and its outbox, and appends the audit events. A pair without a row is
 * refused, so the table alone decides which moves exist. The predicates on states are kept apart
 * from the table and must be extended with it when a state is added. Nothing here loads, saves or
 * locks a record.
 */
#include "pkg/onboarding/state.hpp"

#include <algorithm>
#include <string>

namespace torvex::onboarding {

namespace {

// These names end up in AuditEvent::Actor, so changing one splits the history between old and new
// events.
constexpr std::string_view kActorOnboard = "torvex-onboard";
constexpr std::string_view kActorMobilePairing = "torvex-mobile-pairing";
constexpr std::string_view kActorSSHAuth = "torvex-ssh-auth";
constexpr std::string_view kActorWorker = "torvex-worker";
constexpr std::string_view kActorMobileOnboard = "torvex-mobile-onboard";
constexpr std::string_view kActorActivate = "torvex-activate";
constexpr std::string_view kActorOperation = "torvex-operation";
constexpr std::string_view kActorMail = "torvex-mail";

// Covers both traces of the code. The helper's announcement uses kClearOTPHash alone and so keeps
// the locator.
constexpr std::uint8_t kClearOTP = kClearOTPHash | kClearOTPLocator;

using S = Step;

// Effects come in as int because combining flags with | promotes small integers to int. A row with
// a single event passes "" for the second one.
constexpr Transition Row(Step step, std::string_view from, std::string_view to, std::string_view e1,
                         std::string_view e2, std::string_view actor, int effects) {
  // The explicit cast is needed: a parameter is not a constant expression, so narrowing it inside
  // braces would not compile.
  return Transition{step, from, to, {e1, e2}, actor, static_cast<std::uint8_t>(effects)};
}

// The accepted code stays usable until the deployment's claim or the mobile
// key push, so a client whose first deployment ended before its claim can
// log in again with it; wrong codes in between still cost attempts.
// The expiry pass ends every operation that is not final. A code mail that
// failed for good ends only an operation still waiting for its tunnel: one
// that got past its code, or finished, no longer depends on that mail, and
// only records the failure.
constexpr Transition kTransitions[] = {
    Row(S::kClaim, "", kStateAwaitingTunnel, "onboarding_started", "", kActorOnboard, 0),
    Row(S::kInvitationAccepted, kStateAwaitingTunnel, kStateAwaitingTunnel, "invitation_accepted",
        "", kActorOnboard, 0),
    Row(S::kDemoStarted, kStateAwaitingTunnel, kStateAwaitingTunnel, "demo_onboarding_started", "",
        kActorOnboard, 0),
    Row(S::kMobilePairingCreated, "", kStateAwaitingTunnel, "mobile_pairing_created", "",
        kActorMobilePairing, 0),
    Row(S::kRealmBound, kStateAwaitingTunnel, kStateTunnelAuthorized, "realm_bound",
        "tunnel_authorized", kActorSSHAuth, kClearProposedRealm),
    Row(S::kRealmCreated, kStateAwaitingTunnel, kStateTunnelAuthorized, "realm_created",
        "tunnel_authorized", kActorSSHAuth, kClearProposedRealm),
    Row(S::kOTPReaccepted, kStateTunnelAuthorized, kStateTunnelAuthorized, "tunnel_authorized", "",
        kActorSSHAuth, 0),
    Row(S::kOTPRejected, kStateAwaitingTunnel, kStateAwaitingTunnel, "otp_rejected", "",
        kActorSSHAuth, kDecrementAttempts),
    Row(S::kOTPRejected, kStateTunnelAuthorized, kStateTunnelAuthorized, "otp_rejected", "",
        kActorSSHAuth, kDecrementAttempts),
    Row(S::kOTPExhausted, kStateAwaitingTunnel, kStateOTPExhausted, "otp_exhausted", "",
        kActorSSHAuth, kClearOTP | kZeroAttempts),
    Row(S::kOTPExhausted, kStateTunnelAuthorized, kStateTunnelAuthorized, "otp_exhausted", "",
        kActorSSHAuth, kClearOTP | kZeroAttempts),
    Row(S::kOTPExpired, kStateAwaitingTunnel, kStateExpired, "otp_expired", "", kActorSSHAuth,
        kClearOTP),
    Row(S::kOTPExpired, kStateTunnelAuthorized, kStateExpired, "otp_expired", "", kActorSSHAuth,
        kClearOTP),
    Row(S::kReconnectAuthorized, kStateHelperAnnounced, kStateHelperAnnounced,
        "tunnel_reconnect_authorized", "", kActorSSHAuth, 0),
    Row(S::kReconnectAuthorized, kStateIdentityGenerated, kStateIdentityGenerated,
        "tunnel_reconnect_authorized", "", kActorSSHAuth, 0),
    Row(S::kReconnectAuthorized, kStateAccessStaged, kStateAccessStaged,
        "tunnel_reconnect_authorized", "", kActorSSHAuth, 0),
    Row(S::kReconnectAuthorized, kStatePossessionVerified, kStatePossessionVerified,
        "tunnel_reconnect_authorized", "", kActorSSHAuth, 0),
    Row(S::kHelperAnnounced, kStateTunnelAuthorized, kStateHelperAnnounced,
        "tunnel_session_started", "helper_announced", kActorWorker, kClearOTPHash),
    Row(S::kIdentityGenerated, kStateHelperAnnounced, kStateIdentityGenerated, "helper_verified",
        "identity_generated", kActorWorker, 0),
    Row(S::kMobileKeyPushed, kStateTunnelAuthorized, kStateIdentityGenerated, "mobile_key_pushed",
        "identity_generated", kActorMobileOnboard, kClearOTP),
    Row(S::kAccessStaged, kStateIdentityGenerated, kStateAccessStaged, "access_staged", "",
        kActorActivate, 0),
    Row(S::kPossessionVerified, kStateAccessStaged, kStatePossessionVerified, "possession_verified",
        "", kActorActivate, 0),
    Row(S::kActivated, kStatePossessionVerified, kStateActive, "client_activated", "",
        kActorActivate, kClearOTP | kZeroAttempts),
    Row(S::kExpiryPass, kStateAwaitingTunnel, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kExpiryPass, kStateTunnelAuthorized, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kExpiryPass, kStateTunnelStarted, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kExpiryPass, kStateHelperAnnounced, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kExpiryPass, kStateIdentityGenerated, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kExpiryPass, kStateAccessStaged, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kExpiryPass, kStatePossessionVerified, kStateExpired, "onboarding_expired", "",
        kActorOperation, kClearOTP | kZeroAttempts | kWipeOutboxSecrets),
    Row(S::kMailFailed, kStateAwaitingTunnel, kStateExpired, "mail_failed", "", kActorMail,
        kClearOTP | kZeroAttempts),
    Row(S::kMailFailed, kStateTunnelAuthorized, kStateTunnelAuthorized, "mail_failed", "",
        kActorMail, 0),
    Row(S::kMailFailed, kStateTunnelStarted, kStateTunnelStarted, "mail_failed", "", kActorMail, 0),
    Row(S::kMailFailed, kStateHelperAnnounced, kStateHelperAnnounced, "mail_failed", "", kActorMail,
        0),
    Row(S::kMailFailed, kStateIdentityGenerated, kStateIdentityGenerated, "mail_failed", "",
        kActorMail, 0),
    Row(S::kMailFailed, kStateAccessStaged, kStateAccessStaged, "mail_failed", "", kActorMail, 0),
    Row(S::kMailFailed, kStatePossessionVerified, kStatePossessionVerified, "mail_failed", "",
        kActorMail, 0),
    Row(S::kMailFailed, kStateActive, kStateActive, "mail_failed", "", kActorMail, 0),
    Row(S::kMailFailed, kStateExpired, kStateExpired, "mail_failed", "", kActorMail, 0),
    Row(S::kMailFailed, kStateOTPExhausted, kStateOTPExhausted, "mail_failed", "", kActorMail, 0),
};

// The same seven states have a kExpiryPass row above. A new state that is not final belongs in
// both places; otherwise it would not count as holding its port, or could not be expired.
constexpr std::string_view kPortHolding[] = {
    kStateAwaitingTunnel,     kStateTunnelAuthorized,  kStateTunnelStarted,
    kStateHelperAnnounced,    kStateIdentityGenerated, kStateAccessStaged,
    kStatePossessionVerified,
};

}  // namespace

// Not the exact opposite of holds_port(): for the empty state of a new record both return false.
bool is_final_state(std::string_view state) {
  return state == kStateActive || state == kStateExpired || state == kStateOTPExhausted;
}

bool holds_port(std::string_view state) {
  return std::find(std::begin(kPortHolding), std::end(kPortHolding), state) !=
         std::end(kPortHolding);
}

// Checks time as well as state, since an operation keeps its old state after its end until a step
// moves it to expired.
bool is_live(const Operation& op, base::Time now) {
  return now < op.ExpiresAt && holds_port(op.State);
}

// The span refers to a constant with static lifetime, so it stays valid for the whole run.
std::span<const Transition> transitions() { return kTransitions; }

// Returns the first match, so a step and a starting state may occur together only once; a second
// such row would never be reached. The pointer leads into the static table and must not be freed.
const Transition* find_transition(Step step, std::string_view from) {
  for (const Transition& t : kTransitions) {
    if (t.step == step && t.from == from) return &t;
  }
  return nullptr;
}

// Returns false and leaves the bundle untouched when the table has no row. It looks at neither the
// expiry time nor the attempts, so the caller picks the right step: with one attempt left,
// kOTPRejected lowers it to 0 but keeps the state, and only kOTPExhausted clears the code.
bool advance(Bundle& bundle, Step step, base::Time now) {
  Operation& op = bundle.Operation;
  // Looked up before State is overwritten, because the old state is half of the key.
  const Transition* t = find_transition(step, op.State);
  if (t == nullptr) return false;
  // May write the same state again: a reconnect or a rejected code stays where it is and is
  // recorded only through its effects and events.
  op.State = std::string(t->to);
  if (t->effects & kClearOTPHash) op.OTPHash.clear();
  if (t->effects & kClearOTPLocator) op.OTPLocator.clear();
  if (t->effects & kClearProposedRealm) op.ProposedRealmID.clear();
  if (t->effects & kZeroAttempts) op.AttemptsLeft = 0;
  // The guard stops at zero: repeated rejections take 2 to 1, then 0, then leave 0.
  if ((t->effects & kDecrementAttempts) && op.AttemptsLeft > 0) --op.AttemptsLeft;
  // Only the code and the address go; the entry itself remains as a record of the mail. The rows
  // for a failed mail do not set this flag, so there both members stay.
  if (t->effects & kWipeOutboxSecrets) {
    bundle.Outbox.OTP.clear();
    bundle.Outbox.DeliveryAddress.clear();
  }
  // Appends in table order. kHelperAnnounced, for example, adds "tunnel_session_started" and then
  // "helper_announced", both with the same time.
  for (std::string_view event : t->events) {
    // An empty name marks an unused second slot, not an event.
    if (event.empty()) continue;
    bundle.Audit.push_back(AuditEvent{
        .Schema = std::string(kAuditSchema),
        .Event = std::string(event),
        .Actor = std::string(t->actor),
        .ObjectType = std::string(kObjectOperation),
        .ObjectID = op.OperationID,
        .OperationID = op.OperationID,
        .At = now,
    });
  }
  return true;
}

}  // namespace torvex::onboarding
