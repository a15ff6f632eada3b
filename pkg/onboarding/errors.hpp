// The store's sentinel errors; callers compare with err.is(...), through any
// wrapping.
#pragma once

#include "base/error.hpp"

namespace torvex::onboarding {

extern const base::Error ErrNotFound;           // "onboarding record not found"
extern const base::Error ErrTicketExists;       // "onboarding ticket already exists"
extern const base::Error ErrTicketUnavailable;  // "onboarding ticket unavailable"
// "onboarding request already exists with different parameters"
extern const base::Error ErrRequestConflict;
// "no reverse port available: another activation occupies the server
// activation slot; retry after it completes or expires"
extern const base::Error ErrNoReversePort;
extern const base::Error ErrMailAttempt;  // "mail outbox attempt mismatch"
extern const base::Error ErrOTPInvalid;   // "invalid onboarding OTP"
extern const base::Error ErrOTPExpired;   // "onboarding OTP expired"
extern const base::Error ErrTunnelGrant;  // "authorized tunnel grant unavailable"
// ErrInvitationInvalid lives with the invitation (invitation.hpp).

}  // namespace torvex::onboarding
