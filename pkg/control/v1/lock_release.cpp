/*
 * Holds the payload and success result checks for the lock release and passport ticket types, and
 * hands them out as one table keyed by type. A check decodes the raw JSON text of its envelope
 * into a local record, tests that record and returns the first error, or an empty error when it
 * passes. Ticket::Validate calls the first check of a row and Result::Validate the second, after
 * the envelope's own fields have passed. The checks keep no state between calls.
 */
#include "pkg/control/v1/lock_release.hpp"

#include <array>

#include "base/time.hpp"
#include "pkg/control/v1/passport_cancellation.hpp"
#include "pkg/control/v1/passport_execution.hpp"
#include "pkg/control/v1/passport_replacement.hpp"
#include "pkg/control/v1/text.hpp"
#include "pkg/control/v1/values.hpp"

namespace torvex::control::v1 {
namespace {

constexpr std::string_view kRequestPayload = "REQUEST_LOCK_RELEASE payload";
constexpr std::string_view kRequestRepoID = "REQUEST_LOCK_RELEASE payload.repo_id";
// Accept and dismiss share this text, so a message about a decision payload does not tell which of
// the two types was sent.
constexpr std::string_view kDecisionPayload = "lock release decision payload";
constexpr std::string_view kDecisionRequestID = "lock release decision payload.request_id";
constexpr std::string_view kReleaseResult = "lock release result";
constexpr std::string_view kReleaseResultRequestID = "lock release result.request_id";
constexpr std::string_view kReleaseResultRepoID = "lock release result.repo_id";
constexpr std::string_view kReleaseResultState = "lock release result state is invalid";
constexpr std::string_view kReleaseResultExpiry = "invalid lock release result expiry: {}";

// The passport types report a decoding failure as the reader gives it.
constexpr std::string_view kNoPrefix = "";

constexpr std::array<std::string_view, 6> kLockReleaseStates = {"pending", "accepted", "dismissed",
                                                                "expired", "stale",    "lock_gone"};

// The field rules need a complete decode, so malformed JSON or an unknown member is reported
// before a bad repo_id. For example, {"repo":""} gives the unknown field message, not the UUID
// one.
base::Error check_request(const Ticket& ticket) {
  RequestLockReleasePayload p;
  if (base::Error err = DecodeWithPrefix(kRequestPayload, ticket.payload.text, p)) return err;
  if (base::Error err = validateUUID(kRequestRepoID, p.repo_id)) return err;
  if (base::Error err = validateLockReleasePath(p.path)) return err;
  return validateObservedLockID(p.observed_lock_id);
}

base::Error check_decision(const Ticket& ticket) {
  DecideLockReleasePayload p;
  if (base::Error err = DecodeWithPrefix(kDecisionPayload, ticket.payload.text, p)) return err;
  return validateUUID(kDecisionRequestID, p.request_id);
}

base::Error check_release_result(const Result& result) {
  LockReleaseResult r;
  if (base::Error err = DecodeWithPrefix(kReleaseResult, result.result.text, r)) return err;
  if (base::Error err = validateUUID(kReleaseResultRequestID, r.request_id)) return err;
  if (base::Error err = validateUUID(kReleaseResultRepoID, r.repo_id)) return err;
  if (base::Error err = validateLockReleasePath(r.path)) return err;
  if (base::Error err = validateObservedLockID(r.observed_lock_id)) return err;
  // The match is exact: "pending" passes and "Pending" fails.
  if (!validLockReleaseState(r.state)) return Failure(kReleaseResultState);
  // The parsed time is dropped. It only proves that the text is RFC 3339, and it is not compared
  // with completed_at or the clock, so an expiry in the past passes.
  if (base::Result<base::Time> t = base::ParseRFC3339(r.expires_at); !t) {
    return base::Wrapf(t.error(), kReleaseResultExpiry);
  }
  return {};
}

base::Error check_execution(const Ticket& ticket) {
  PassportExecutionPayload p;
  if (base::Error err = DecodeWithPrefix(kNoPrefix, ticket.payload.text, p)) return err;
  // Three ticket types share this payload record, so the flag tells Validate whether the ticket is
  // the expire one.
  return p.Validate(ticket.type == kExpirePassportPath);
}

base::Error check_execution_result(const Result& result) {
  PassportExecutionResult r;
  if (base::Error err = DecodeWithPrefix(kNoPrefix, result.result.text, r)) return err;
  // The result record is shared by the same three types, and its rules take the type from the
  // envelope.
  return r.Validate(result.type);
}

base::Error check_replacement(const Ticket& ticket) {
  PreparePassportReplacementPayload p;
  if (base::Error err = DecodeWithPrefix(kNoPrefix, ticket.payload.text, p)) return err;
  return p.Validate();
}

base::Error check_replacement_result(const Result& result) {
  PreparePassportReplacementResult r;
  if (base::Error err = DecodeWithPrefix(kNoPrefix, result.result.text, r)) return err;
  return r.Validate();
}

base::Error check_cancellation(const Ticket& ticket) {
  CancelPassportPreparationPayload p;
  if (base::Error err = DecodeWithPrefix(kNoPrefix, ticket.payload.text, p)) return err;
  // The cancellation rules take the envelope together with the payload, so the ticket is passed on
  // too.
  return ValidateCancellation(ticket, p);
}

base::Error check_cancellation_result(const Result& result) {
  CancelPassportPreparationResult r;
  if (base::Error err = DecodeWithPrefix(kNoPrefix, result.result.text, r)) return err;
  return r.Validate();
}

// The payload check comes before the result check in a row. The second one runs only for results
// with the ok status.
constexpr TypeRules kRules[] = {
    {kRequestLockRelease, check_request, check_release_result},
    {kAcceptLockRelease, check_decision, check_release_result},
    {kDismissLockRelease, check_decision, check_release_result},
    {kArmPassportAcquisition, check_execution, check_execution_result},
    {kSettlePassportAcquisition, check_execution, check_execution_result},
    {kExpirePassportPath, check_execution, check_execution_result},
    {kPreparePassportReplacement, check_replacement, check_replacement_result},
    {kCancelPassportPreparation, check_cancellation, check_cancellation_result},
};

}  // namespace

bool validLockReleaseState(std::string_view state) {
  for (std::string_view s : kLockReleaseStates) {
    if (s == state) return true;
  }
  return false;
}

// The span views a constant array with static storage, so callers may keep it for the life of the
// program.
std::span<const TypeRules> LockReleaseTicketRules() { return kRules; }

}  // namespace torvex::control::v1
