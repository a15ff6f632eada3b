/*
 * Defines the store's sentinel errors, whose texts tests and callers may see unchanged.
 */
#include "pkg/onboarding/errors.hpp"

namespace torvex::onboarding {

// In TakeDemo this is the one read error that lets a new operation be made.
const base::Error ErrNotFound = base::Error::New("onboarding record not found");
const base::Error ErrTicketExists = base::Error::New("onboarding ticket already exists");
const base::Error ErrTicketUnavailable = base::Error::New("onboarding ticket unavailable");
// TakeDemo returns it when the request id is stored with another demo origin or with none.
const base::Error ErrRequestConflict =
    base::Error::New("onboarding request already exists with different parameters");
const base::Error ErrNoReversePort = base::Error::New(
    "no reverse port available: another activation occupies the server activation slot; retry "
    "after it completes or expires");
const base::Error ErrMailAttempt = base::Error::New("mail outbox attempt mismatch");
const base::Error ErrOTPInvalid = base::Error::New("invalid onboarding OTP");
const base::Error ErrOTPExpired = base::Error::New("onboarding OTP expired");
const base::Error ErrTunnelGrant = base::Error::New("authorized tunnel grant unavailable");

}  // namespace torvex::onboarding
