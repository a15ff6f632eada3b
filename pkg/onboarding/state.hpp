// The life cycle of an onboarding operation: its states and the one table of
// transitions that every step of every program consults before it changes an
// operation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/time.hpp"
#include "pkg/onboarding/records.hpp"

namespace torvex::onboarding {

inline constexpr std::string_view kStateAwaitingTunnel = "awaiting_tunnel";
inline constexpr std::string_view kStateTunnelAuthorized = "tunnel_authorized";
inline constexpr std::string_view kStateTunnelStarted = "tunnel_started";  // read, never entered
inline constexpr std::string_view kStateHelperAnnounced = "helper_announced";
inline constexpr std::string_view kStateIdentityGenerated = "identity_generated";
inline constexpr std::string_view kStateAccessStaged = "access_staged";
inline constexpr std::string_view kStatePossessionVerified = "possession_verified";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateExpired = "expired";
inline constexpr std::string_view kStateOTPExhausted = "otp_exhausted";

// True for "active", "expired" and "otp_exhausted": no step leaves them.
bool is_final_state(std::string_view state);

// True for the states whose operations keep their reverse port until
// `expires_at`.
bool holds_port(std::string_view state);

// An operation that holds its reverse port at `now`: strictly before its
// `expires_at`, in a state that holds a port.
bool is_live(const Operation& op, base::Time now);

// The steps that change an operation. Creation steps start from no state.
enum class Step : std::uint8_t {
  kClaim,               // a ticket turned into a bundle (admission, claim recovery)
  kInvitationAccepted,  // ... by an invitation admission
  kDemoStarted,         // ... by a demo admission
  kMobilePairingCreated,
  kRealmBound,         // correct one-time code, realm given by the ticket
  kRealmCreated,       // correct one-time code, new realm
  kOTPRejected,        // wrong code, attempts left
  kOTPExhausted,       // wrong code, none left
  kOTPExpired,         // code presented at or after `expires_at`
  kOTPReaccepted,      // the accepted code again, before the deployment's claim
  kReconnectAuthorized,  // a signed reconnect answer; the state stays
  kHelperAnnounced,    // the deployment claimed the tunnel
  kIdentityGenerated,  // the installation's identity came back
  kMobileKeyPushed,    // a mobile device pushed its key with its code
  kAccessStaged,
  kPossessionVerified,
  kActivated,
  kExpiryPass,  // maintenance expiry after `expires_at`
  kMailFailed,  // the code mail failed for good; ends only an operation awaiting its tunnel
};

// What a transition clears or changes besides the state (bits of Effects).
enum Effect : std::uint8_t {
  kClearOTPHash = 1 << 0,
  kClearOTPLocator = 1 << 1,
  kClearProposedRealm = 1 << 2,
  kZeroAttempts = 1 << 3,
  kDecrementAttempts = 1 << 4,
  kWipeOutboxSecrets = 1 << 5,  // the outbox's `otp` and `delivery_address`
};

struct Transition {
  Step step;
  std::string_view from;  // empty: no operation yet
  std::string_view to;
  std::array<std::string_view, 2> events;  // appended in order; an empty one is skipped
  std::string_view actor;
  std::uint8_t effects;
};

// Every allowed transition.
std::span<const Transition> transitions();

// The row for `step` from state `from`, or nullptr when the step may not
// leave that state.
const Transition* find_transition(Step step, std::string_view from);

// Moves the bundle's operation by `step` when the table allows it from its
// current state: sets the new state, applies the row's effects and appends
// its events (object "operation", at `now`). False, and nothing changed,
// when the table refuses.
[[nodiscard]] bool advance(Bundle& bundle, Step step, base::Time now);

}  // namespace torvex::onboarding
