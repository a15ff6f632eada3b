/*
 * Handles lock release tickets: a client asks the holder of a file lock to let it go, and the
 * holder accepts or dismisses the request. Both paths check the session's write access, inspect
 * the live lock, update the request store and then hand the record to the projector. The lock is
 * inspected again at decision time, since a request can outlive the lock it was made for. Refusals
 * go out through retryable, so the same operation can be sent again and continue from the record
 * already stored.
 */
#include <algorithm>

#include "base/time.hpp"
#include "pkg/control/v1/lock_release.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

namespace {

// One entry must meet all three conditions; an empty list, or a repository that is absent, not
// active or not "rw", gives false.
bool MayWrite(const Session& session, const std::string& repo_id) {
  return std::any_of(session.Repositories.begin(), session.Repositories.end(),
                     [&](const clientview::Repository& r) {
                       return r.repo_id == repo_id && r.state == "active" && r.access == "rw";
                     });
}

}  // namespace

Answer Worker::lockRelease(const base::Context& ctx, const Session& session,
                           const v1::Ticket& ticket) const {
  // Tested before dispatch because both handlers use the three services without checking them
  // again.
  if (!LockReleases || !LockAuthority || !LockProjector) {
    return retryable(ticket, "LOCK_RELEASE_UNAVAILABLE", "lock release requests are unavailable");
  }
  if (ticket.type == v1::kRequestLockRelease) return requestLockRelease(ctx, session, ticket);
  return decideLockRelease(ctx, session, ticket);
}

Answer Worker::requestLockRelease(const base::Context& ctx, const Session& session,
                                  const v1::Ticket& ticket) const {
  v1::RequestLockReleasePayload p;
  // A payload that does not decode yields an error with an empty result, not a refusal carrying a
  // code.
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  if (!MayWrite(session, p.repo_id)) {
    return retryable(ticket, "LOCK_RELEASE_FORBIDDEN", "authenticated session cannot request this lock");
  }
  base::Result<std::optional<LockReleaseObservation>> seen =
      LockAuthority->InspectLock(ctx, p.repo_id, p.path);
  if (!seen) {
    return retryable(ticket, "LOCK_RELEASE_INSPECTION_FAILED",
                     "the authoritative lock could not be inspected");
  }
  // Emptiness is tested first, as an empty optional must not be dereferenced. A replaced lock
  // counts as gone too: a ticket naming token 9 is stale once the path is held under token 10.
  if (!*seen || (*seen)->ObservedLockID != p.observed_lock_id) {
    return retryable(ticket, "LOCK_RELEASE_STALE", "the observed lock no longer exists");
  }
  if ((*seen)->HolderClientID == session.ClientID) {
    return retryable(ticket, "LOCK_RELEASE_SELF",
                     "the authenticated installation already holds this lock");
  }
  // The requester comes from the session and the holder from the inspection, so the ticket cannot
  // claim either identity.
  LockReleaseOutcome stored = LockReleases->Request(LockReleaseRequest{
      p.repo_id, p.path, (*seen)->ObservedLockID, session.ClientID, session.RealmID,
      (*seen)->HolderClientID, (*seen)->HolderRealmID});
  if (stored.error) return retryable(ticket, "LOCK_RELEASE_REJECTED", stored.error.text());
  // A returned error means the projection failed. The record is already stored by then, and a
  // repeated ticket runs through here and projects it again.
  if (LockProjector->PublishLockRelease(ctx, stored.record)) {
    return retryable(ticket, "LOCK_RELEASE_PROJECTION_FAILED",
                     "lock release request could not be projected");
  }
  return lockReleaseSuccess(ticket, stored.record);
}

Answer Worker::decideLockRelease(const base::Context& ctx, const Session& session,
                                 const v1::Ticket& ticket) const {
  v1::DecideLockReleasePayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return {v1::Result{}, err};
  // The ticket carries just a request id, so the repository and path for the access check and the
  // inspection come from the stored record.
  LockReleaseOutcome found = LockReleases->Get(p.request_id);
  if (found.error.is(ErrLockReleaseNotFound)) {
    return retryable(ticket, "LOCK_RELEASE_NOT_FOUND", "lock release request no longer exists");
  }
  if (found.error) return retryable(ticket, "LOCK_RELEASE_UNAVAILABLE", found.error.text());
  const LockReleaseRecord& request = found.record;
  if (!MayWrite(session, request.repo_id)) {
    return retryable(ticket, "LOCK_RELEASE_FORBIDDEN",
                     "authenticated session cannot answer this request");
  }
  base::Result<std::optional<LockReleaseObservation>> seen =
      LockAuthority->InspectLock(ctx, request.repo_id, request.path);
  if (!seen) {
    return retryable(ticket, "LOCK_RELEASE_INSPECTION_FAILED",
                     "the authoritative lock could not be inspected");
  }
  // Brings the record in line with the live lock before an answer is taken; an empty observation
  // tells the store that the lock is gone.
  LockReleaseOutcome current = LockReleases->Reconcile(p.request_id, *seen);
  // A terminal error is let through because its record holds the final state, which the next
  // branch reports.
  if (current.error && !current.error.is(ErrLockReleaseTerminal)) {
    return retryable(ticket, "LOCK_RELEASE_REJECTED", current.error.text());
  }
  // A finished request is projected again on each decision, which makes up for an earlier
  // projection that failed. The requested answer is ignored.
  if (current.record.state != kLockReleasePending) {
    if (LockProjector->PublishLockRelease(ctx, current.record)) {
      return retryable(ticket, "LOCK_RELEASE_PROJECTION_FAILED",
                       "lock release state could not be projected");
    }
    return lockReleaseSuccess(ticket, current.record);
  }
  const std::string next = ticket.type == v1::kAcceptLockRelease
                               ? std::string(kLockReleaseAccepted)
                               : std::string(kLockReleaseDismissed);
  // Write access alone is not enough to answer: the store compares the client with the holder and
  // refuses others.
  LockReleaseOutcome answered = LockReleases->Respond(p.request_id, session.ClientID, next);
  if (answered.error.is(ErrLockReleaseForbidden)) {
    return retryable(ticket, "LOCK_RELEASE_FORBIDDEN",
                     "only the current lock holder can answer this request");
  }
  // The request reached a final state after the check above, so that state is reported as a
  // success.
  if (answered.error.is(ErrLockReleaseTerminal)) return lockReleaseSuccess(ticket, answered.record);
  if (answered.error) return retryable(ticket, "LOCK_RELEASE_REJECTED", answered.error.text());
  if (LockProjector->PublishLockRelease(ctx, answered.record)) {
    return retryable(ticket, "LOCK_RELEASE_PROJECTION_FAILED",
                     "lock release response could not be projected");
  }
  return lockReleaseSuccess(ticket, answered.record);
}

// The result is built but not saved as the operation's answer, unlike savedSuccess. The body is
// filled by position, so its order must follow the struct's fields.
Answer Worker::lockReleaseSuccess(const v1::Ticket& ticket, const LockReleaseRecord& record) const {
  v1::LockReleaseResult body{record.request_id,       record.repo_id, record.path,
                             record.observed_lock_id, record.state,
                             base::FormatRFC3339(record.expires_at)};
  return v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
}

}  // namespace torvex::repoworker
