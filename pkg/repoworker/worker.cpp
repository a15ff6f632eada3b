/*
 * Routes a ticket from an authenticated session to the service that carries it out and turns the
 * outcome into an answer. Handle validates first, then sends passport tickets to their own
 * services, applies the capability and read-only gates, and splits the rest into unbound types,
 * which run directly, and bound types. A bound ticket is tied to its operation id in the result
 * store, and an already stored result is replayed before any handler runs. Services are optional
 * pointers: where one is absent, a table supplies the refusal. Whether a refusal is stored decides
 * if a repeat replays it or tries again.
 */
#include "pkg/repoworker/worker.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/strings.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/errcat/catalog.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

const base::Error ErrTicketClientMismatch =
    base::Error::New("ticket client does not match authenticated session");
const base::Error ErrUnsupportedWorkerTicket =
    base::Error::New("unsupported repository worker ticket");
const base::Error ErrResultStoreRequired = base::Error::New("repository result store is required");
const base::Error ErrOperationBoundToOtherRequest =
    base::Error::New("operation already bound to another request");
const base::Error ErrCapacityCheckerRequired =
    base::Error::New("repository capacity checker is required");

namespace {

// These types, and those of isPassportPreparation, are in neither the bound nor the unbound list;
// Handle has to deal with them before it tests for those lists.
bool isPassportExecution(std::string_view type) {
  return type == v1::kArmPassportAcquisition || type == v1::kSettlePassportAcquisition ||
         type == v1::kExpirePassportPath;
}

bool isPassportPreparation(std::string_view type) {
  return type == v1::kPreparePassportReplacement || type == v1::kCancelPassportPreparation;
}

bool isPublicShareTicket(std::string_view type) {
  return type == v1::kListPublicShares || type == v1::kCreatePublicShare ||
         type == v1::kUpdatePublicShare || type == v1::kRevokePublicShare ||
         type == v1::kDeletePublicShare;
}

// Types that run their handler without an operation binding.
bool isUnbound(std::string_view type) {
  // The size must match the number of entries. With too few entries the remaining slots would be
  // empty views, and an empty type would then match.
  static constexpr std::array<std::string_view, 12> kUnbound = {v1::kGetGuiBlob,
                                                                v1::kSetGuiBlob,
                                                                v1::kClaimRealmAlias,
                                                                v1::kResolveOwnerLabels,
                                                                v1::kListGrantRecipients,
                                                                v1::kSetRealmDirectoryVisibility,
                                                                v1::kGetRealmPublicBranding,
                                                                v1::kSetRealmPublicBranding,
                                                                v1::kSetRepositoryEditingPolicy,
                                                                v1::kRequestLockRelease,
                                                                v1::kDismissLockRelease,
                                                                v1::kAcceptLockRelease};
  for (std::string_view t : kUnbound) {
    if (t == type) return true;
  }
  return false;
}

// A type found neither here nor in isUnbound is refused as unsupported, so a new ticket type has
// to be entered in one of the two before its handler can be reached.
bool isBound(std::string_view type) {
  static constexpr std::array<std::string_view, 12> kBound = {v1::kClientDeactivate,
                                                              v1::kRealmRemoveRequest,
                                                              v1::kRealmRemoveConfirm,
                                                              v1::kMobilePairing,
                                                              v1::kInitialCommit,
                                                              v1::kDeleteRepository,
                                                              v1::kPrepareRepositoryRecovery,
                                                              v1::kLoadRepositoryDump,
                                                              v1::kGrantAccess,
                                                              v1::kRevokeAccess,
                                                              v1::kStoragePreflight,
                                                              v1::kCreateRepository};
  for (std::string_view t : kBound) {
    if (t == type) return true;
  }
  // These two families are matched through their own predicates, which also choose their gate and
  // handler, so a type added there is bound, gated and dispatched together.
  return isPublicShareTicket(type) || isUploadChannelTicket(type);
}

// The views refer to string literals, so a Gate can be returned by value without owning its text.
struct Gate {
  std::string_view code;
  std::string_view message;
};

// The capability gate of a managing type for a session that may not create
// repositories; none for the types open to every session.
std::optional<Gate> capabilityGate(std::string_view type) {
  if (type == v1::kDeleteRepository || type == v1::kPrepareRepositoryRecovery) {
    return Gate{"DELETE_REPOSITORY_FORBIDDEN", "authenticated session cannot delete repositories"};
  }
  if (type == v1::kStoragePreflight || type == v1::kCreateRepository) {
    return Gate{"CREATE_REPOSITORY_FORBIDDEN", "authenticated session cannot create repositories"};
  }
  if (type == v1::kLoadRepositoryDump) {
    return Gate{"LOAD_REPOSITORY_DUMP_FORBIDDEN",
                "authenticated session cannot create or load repositories"};
  }
  if (type == v1::kGrantAccess || type == v1::kRevokeAccess) {
    return Gate{"REALM_GRANT_FORBIDDEN", "authenticated session cannot manage realm grants"};
  }
  if (type == v1::kGetRealmPublicBranding || type == v1::kSetRealmPublicBranding) {
    return Gate{"REALM_BRANDING_FORBIDDEN", "authenticated session cannot manage realm branding"};
  }
  if (isPublicShareTicket(type)) {
    return Gate{"PUBLIC_SHARE_FORBIDDEN", "authenticated session cannot publish repositories"};
  }
  if (isUploadChannelTicket(type)) {
    return Gate{"UPLOAD_CHANNEL_FORBIDDEN", "authenticated session cannot open an upload channel"};
  }
  // Reading is gated as well as writing: a session that may not create repositories gets neither.
  if (type == v1::kGetGuiBlob || type == v1::kSetGuiBlob) {
    return Gate{"GUI_BLOB_FORBIDDEN", "desktop realm settings required"};
  }
  return std::nullopt;
}

// Realm-wide changes a read-only client must not make: removing its realm
// (whose code is mailed to an address the requester names) or changing
// settings every client of the realm lives with.
std::optional<Gate> readOnlyGate(std::string_view type) {
  if (type == v1::kRealmRemoveRequest || type == v1::kRealmRemoveConfirm) {
    return Gate{"REALM_REMOVE_FORBIDDEN", "read-only session cannot remove its realm"};
  }
  if (type == v1::kSetRepositoryEditingPolicy || type == v1::kSetRealmDirectoryVisibility) {
    return Gate{"REALM_SETTINGS_FORBIDDEN", "read-only session cannot change realm settings"};
  }
  return std::nullopt;
}

// What a type answers while its service is not wired into this process:
// the handler's own unavailability code, stored when the handler stores it;
// an empty code stands for an error value without a result.
struct Unavailable {
  std::string_view type;
  // Empty selects the plain error path in unavailable(); `stored` then has no effect.
  std::string_view code;
  std::string_view message;
  // True answers through failure(), which saves the refusal, so a bound ticket repeated with the
  // same request gets it replayed. False answers through retryable(), so a repeat is tried again
  // and can succeed once the service is present.
  bool stored;
};

// Searched by type, first match wins. Public share, upload channel and passport types have no row
// because Handle returns for them earlier. Any other type added to isBound or isUnbound needs a
// row, or its absence would be reported as an unsupported ticket.
constexpr Unavailable kUnavailable[] = {
    {v1::kClaimRealmAlias, "REALM_ALIAS_UNAVAILABLE", "realm alias service is unavailable", true},
    {v1::kResolveOwnerLabels, "OWNER_LABELS_UNAVAILABLE", "owner labels are unavailable", true},
    {v1::kListGrantRecipients, "REALM_DIRECTORY_UNAVAILABLE", "realm directory is unavailable",
     true},
    {v1::kSetRealmDirectoryVisibility, "REALM_DIRECTORY_UNAVAILABLE",
     "realm directory is unavailable", true},
    {v1::kGetRealmPublicBranding, "REALM_BRANDING_UNAVAILABLE",
     "realm public branding is unavailable", true},
    {v1::kSetRealmPublicBranding, "REALM_BRANDING_UNAVAILABLE",
     "realm public branding is unavailable", true},
    {v1::kSetRepositoryEditingPolicy, "EDITING_POLICY_UNAVAILABLE",
     "repository editing policy is unavailable", false},
    {v1::kRequestLockRelease, "LOCK_RELEASE_UNAVAILABLE", "lock release requests are unavailable",
     false},
    {v1::kDismissLockRelease, "LOCK_RELEASE_UNAVAILABLE", "lock release requests are unavailable",
     false},
    {v1::kAcceptLockRelease, "LOCK_RELEASE_UNAVAILABLE", "lock release requests are unavailable",
     false},
    {v1::kClientDeactivate, "CLIENT_DETACH_UNAVAILABLE", "client detach is unavailable", true},
    {v1::kRealmRemoveRequest, "REALM_REMOVE_UNAVAILABLE", "realm removal is unavailable", true},
    {v1::kRealmRemoveConfirm, "REALM_REMOVE_UNAVAILABLE", "realm removal is unavailable", true},
    {v1::kMobilePairing, "MOBILE_PAIRING_UNAVAILABLE",
     "mobile pairing is not configured on this worker", true},
    {v1::kInitialCommit, "", "repository activator is required", false},
    {v1::kDeleteRepository, "", "repository backend is required", false},
    {v1::kPrepareRepositoryRecovery, "REPOSITORY_RECOVERY_UNAVAILABLE",
     "repository recovery is unavailable", true},
    {v1::kLoadRepositoryDump, "LOAD_REPOSITORY_DUMP_UNAVAILABLE",
     "repository dump loading is not configured on this worker", true},
    {v1::kGrantAccess, "REALM_GRANT_UNAVAILABLE", "realm grants are unavailable", true},
    {v1::kRevokeAccess, "REALM_GRANT_UNAVAILABLE", "realm grants are unavailable", true},
    {v1::kCreateRepository, "", "repository backend is required", false},
    {v1::kGetGuiBlob, "GUI_BLOB_UNAVAILABLE", "GUI state is unavailable", true},
    {v1::kSetGuiBlob, "GUI_BLOB_UNAVAILABLE", "GUI state is unavailable", true},
    {v1::kStoragePreflight, "", "repository capacity checker is required", false},
};

}  // namespace

// Shelf and quarantine tickets count as upload channel tickets too, so they share the gate, the
// binding and the uploadChannel handler, including those that only read.
bool isUploadChannelTicket(std::string_view type) {
  static constexpr std::array<std::string_view, 9> kTypes = {
      v1::kListShelf,           v1::kListQuarantine,      v1::kHideQuarantine,
      v1::kFetchQuarantine,     v1::kListUploadChannels,  v1::kCreateUploadChannel,
      v1::kUpdateUploadChannel, v1::kRevokeUploadChannel, v1::kDeleteUploadChannel};
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// An empty Now falls back to the system clock; a set one fixes the time for results and
// reservations alike.
base::Time Worker::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// Builds an error result without touching the store. Since nothing is saved, the same ticket sent
// again is evaluated anew.
Answer Worker::retryable(const v1::Ticket& ticket, std::string_view code,
                         std::string_view message) const {
  return v1::NewErrorResult(ticket.operation_id, ticket.request_id, ticket.type,
                            v1::ErrorBody{std::string(code), std::string(message), {}}, now());
}

// Builds the same result as retryable() but saves it, which makes the refusal the lasting answer
// for this operation and type.
Answer Worker::failure(const v1::Ticket& ticket, std::string_view code,
                       std::string_view message) const {
  if (!Store) return {v1::Result{}, ErrResultStoreRequired};
  auto [result, err] = retryable(ticket, code, message);
  // A result that could not be built must not reach the store.
  if (err) return {result, err};
  base::Error saved = Store->Save(result);
  if (saved.is(ErrConflictingResult)) {
    // The same request refused the same way before: answer with that stored
    // refusal, as a replay would, instead of failing the repeat for good.
    base::Result<std::optional<v1::Result>> stored = Store->Load(ticket.operation_id, ticket.type);
    // The time is left out of the comparison on purpose: a repeat is built with a later now(), so
    // it may differ from the stored refusal in that alone. Request id, status, code and message
    // must all agree; otherwise the conflict is real and is returned below.
    if (stored && *stored && (*stored)->request_id == ticket.request_id &&
        (*stored)->status == v1::kStatusError && (*stored)->error &&
        (*stored)->error->code == code && (*stored)->error->message == message) {
      return {**stored, {}};
    }
  }
  // On a failed save both halves are filled, so the caller has to look at the error before using
  // the result.
  return {result, saved};
}

// The order of the checks is part of the contract: identity, then gates, then binding, then
// replay, then the work. A refused session thus never claims an operation id, and a finished
// operation is never carried out twice.
Answer Worker::Handle(const base::Context& ctx, const Session& session,
                      const v1::Ticket& ticket) const {
  if (base::Error err = session.Validate()) return {v1::Result{}, err};
  if (base::Error err = ticket.Validate()) return {v1::Result{}, err};
  // Both sides are valid by now. A ticket issued for another client stops here, before any service
  // or record sees it.
  if (ticket.client_id != session.ClientID) return {v1::Result{}, ErrTicketClientMismatch};

  // Passport tickets keep their own records: no gate, no result store.
  if (isPassportExecution(ticket.type) && PassportExecutions) {
    return PassportExecutions->Handle(ctx, session, ticket);
  }
  // Cancelling has its own entry point; the other preparation type goes through Handle.
  if (isPassportPreparation(ticket.type) && PassportPreparations) {
    return ticket.type == v1::kCancelPassportPreparation
               ? PassportPreparations->Cancel(ctx, session, ticket)
               : PassportPreparations->Handle(ctx, session, ticket);
  }
  // Reached only when the matching passport service is absent, since both branches above return.
  if (isPassportExecution(ticket.type) || isPassportPreparation(ticket.type)) {
    // Catalogue refusals carry the entry's code and, as message, the key.
    constexpr std::string_view kKey = "passport.replacement_unavailable";
    return retryable(ticket, errcat::SpecFor(kKey).Code, kKey);
  }
  if (!isUnbound(ticket.type) && !isBound(ticket.type)) {
    return {v1::Result{}, ErrUnsupportedWorkerTicket};
  }

  // Gate refusals are answered afresh each time and not stored: a stored
  // refusal without a binding would poison the operation id for good.
  if (!session.CanCreateRepositories) {
    if (std::optional<Gate> gate = capabilityGate(ticket.type)) {
      return retryable(ticket, gate->code, gate->message);
    }
  }
  // Checked separately from the capability: a read-only session that may create repositories
  // passes the first gate and can still be stopped by this one.
  if (session.ReadOnly) {
    if (std::optional<Gate> gate = readOnlyGate(ticket.type)) {
      return retryable(ticket, gate->code, gate->message);
    }
  }

  if (isUnbound(ticket.type)) {
    // The handlers for GUI blobs and lock releases take their tickets whole, with or without a
    // service. realmTicket instead returns an empty optional for what it does not take, and the
    // table then answers.
    if (ticket.type == v1::kGetGuiBlob || ticket.type == v1::kSetGuiBlob) {
      return guiBlob(ctx, session, ticket);
    }
    if (ticket.type == v1::kRequestLockRelease || ticket.type == v1::kAcceptLockRelease ||
        ticket.type == v1::kDismissLockRelease) {
      return lockRelease(ctx, session, ticket);
    }
    if (std::optional<Answer> realm = realmTicket(ctx, session, ticket)) return *realm;
    return unavailable(ticket);
  }

  // Only bound tickets need the store at this point; unbound ones have already returned.
  if (!Store) return {v1::Result{}, ErrResultStoreRequired};
  // A confirmation is bound only by its success, so that a mistyped code
  // does not shut out the right one.
  const bool bind_on_success = ticket.type == v1::kRealmRemoveConfirm && RealmRemoval;
  // The binding comes before the lookup, so an operation id held by a different request or session
  // is turned away before its stored result is read. For a confirmation, CheckBinding stands in
  // for Bind here.
  if (base::Error err = bind_on_success ? Store->CheckBinding(ticket, session)
                                        : Store->Bind(ticket, session)) {
    return {v1::Result{}, err};
  }
  // A stored result ends the ticket here and the handler does not run again. This is what makes it
  // harmless to resend a ticket after a lost answer.
  base::Result<std::optional<v1::Result>> stored = Store->Load(ticket.operation_id, ticket.type);
  if (!stored) return {v1::Result{}, stored.error()};
  if (*stored) {
    // If request R1 finished operation X, R1 sent again gets the stored result, while R2 under X
    // gets an error and never sees R1's answer.
    if ((*stored)->request_id == ticket.request_id) return {**stored, {}};
    return {v1::Result{}, ErrOperationBoundToOtherRequest};
  }

  // From here on most conditions pair the type with its service. If the service is absent, the
  // ticket falls through all of them to unavailable() at the end.
  if (isPublicShareTicket(ticket.type)) return publicShare(ctx, session, ticket);
  if (isUploadChannelTicket(ticket.type)) return uploadChannel(ctx, session, ticket);
  if (ticket.type == v1::kStoragePreflight) return preflight(ctx, ticket);
  if (std::optional<Answer> realm = realmTicket(ctx, session, ticket)) return *realm;
  if (ticket.type == v1::kRealmRemoveRequest && RealmRemoval) {
    return requestRealmRemoval(ctx, session, ticket);
  }
  // The flag already includes the check that RealmRemoval is present.
  if (bind_on_success) return confirmRealmRemoval(ctx, session, ticket);
  if (ticket.type == v1::kPrepareRepositoryRecovery && RepositoryRecovery) {
    return prepareRepositoryRecovery(ctx, session, ticket);
  }
  if (ticket.type == v1::kCreateRepository && Reservations) {
    // The reservation is renewed before anything else of the creation.
    if (base::Error err = Reservations->Ensure(ctx, ticket.operation_id, now())) {
      // Not stored, although the operation is bound by now: the client can repeat the same ticket
      // once a reservation can be had again.
      return retryable(ticket, "STORAGE_RESERVATION_UNAVAILABLE", err.text());
    }
  }
  if (ticket.type == v1::kCreateRepository && Backend) return createRepository(ctx, session, ticket);
  if (ticket.type == v1::kInitialCommit && Activator) return activate(ctx, session, ticket);
  if (ticket.type == v1::kDeleteRepository && Backend) {
    return deleteRepository(ctx, session, ticket);
  }
  if (ticket.type == v1::kLoadRepositoryDump && DumpLoader) {
    return loadRepositoryDump(ctx, session, ticket);
  }
  if (ticket.type == v1::kMobilePairing && MobilePairing) return mobilePairing(session, ticket);
  if (ticket.type == v1::kClientDeactivate && ClientDetacher) {
    return detachClient(ctx, session, ticket);
  }
  return unavailable(ticket);
}

// Turns a missing service into the answer its row prescribes: a bare error, a saved refusal or an
// unsaved one.
Answer Worker::unavailable(const v1::Ticket& ticket) const {
  for (const Unavailable& u : kUnavailable) {
    if (u.type != ticket.type) continue;
    // No result is made, so the caller sees a failed call and not a refusal that could be
    // replayed.
    if (u.code.empty()) return {v1::Result{}, base::Error::New(std::string(u.message))};
    return u.stored ? failure(ticket, u.code, u.message) : retryable(ticket, u.code, u.message);
  }
  // The type has no row in the table.
  return {v1::Result{}, ErrUnsupportedWorkerTicket};
}

// Answers whether the server can hold content_bytes. With Reservations the space is also set aside
// under the operation id and the answer carries an expiry; without it the figures come from a
// plain capacity check. Only success is saved, so a client told there is too little room can ask
// again under the same operation.
Answer Worker::preflight(const base::Context& ctx, const v1::Ticket& ticket) const {
  v1::StoragePreflightPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  // Required on both paths, even though only the one without Reservations calls it.
  if (!Capacity) return {v1::Result{}, ErrCapacityCheckerRequired};

  std::int64_t available = 0;
  std::int64_t required = 0;
  base::Time expires;
  bool shortage = false;
  if (Reservations) {
    auto [space, err] =
        Reservations->Reserve(ctx, ticket.operation_id, payload.content_bytes, now());
    // ErrReservationUnavailable is not a breakdown but the answer "not enough room", so it goes on
    // to the shortage reply below. Other errors end here, as retryable.
    if (err && !err.is(ErrReservationUnavailable)) {
      return retryable(ticket, "STORAGE_PREFLIGHT_FAILED", err.text());
    }
    // The flag is kept because the figures alone need not show the refusal. They are still read
    // from `space` after this error and go into the reply.
    shortage = static_cast<bool>(err);
    available = space.available;
    required = space.required;
    expires = space.expires_at;
  } else {
    base::Result<SpaceCheck> check = Capacity->Check(ctx, payload.content_bytes);
    if (!check) return retryable(ticket, "STORAGE_PREFLIGHT_FAILED", check.error().text());
    available = check->available;
    required = check->required;
  }

  // With 1,610,612,736 bytes available and 2,147,483,648 required, the message reads "server
  // storage requires 2.0 GiB, 1.5 GiB available". The details repeat both as exact byte counts,
  // because the rounded text is no use for calculating.
  if (shortage || available < required) {
    return v1::NewErrorResult(
        ticket.operation_id, ticket.request_id, ticket.type,
        v1::ErrorBody{"STORAGE_INSUFFICIENT",
                      fmt::format("server storage requires {}, {} available", formatBytes(required),
                                  formatBytes(available)),
                      {{"available_bytes", std::to_string(available)},
                       {"required_bytes", std::to_string(required)}}},
        now());
  }

  v1::StoragePreflightResult body;
  body.available_bytes = available;
  body.required_bytes = required;
  // Without Reservations the expiry keeps its zero value and the field stays unset, so a client
  // can tell a mere check from a held reservation.
  if (!expires.is_zero()) body.reservation_expires_at = base::FormatRFC3339(expires);
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
  if (err) return {result, err};
  // Store is used without a test: Handle has already refused bound tickets when it is absent. If
  // saving fails, its error accompanies the result.
  return {result, Store->Save(result)};
}

// Serves reading and writing through one Exchange call. Success is returned without being saved,
// so a later read reflects the current state and not an old answer; refusals go through failure()
// and therefore need the store.
Answer Worker::guiBlob(const base::Context& ctx, const Session& session,
                       const v1::Ticket& ticket) const {
  if (!GUIBlobs) return failure(ticket, "GUI_BLOB_UNAVAILABLE", "GUI state is unavailable");
  // Stays empty for a read; only the set ticket has its payload decoded into it.
  std::optional<guiblob::Write> write;
  if (ticket.type == v1::kSetGuiBlob) {
    write.emplace();
    if (base::Error err = v1::DecodePayload(ticket.payload.text, *write)) {
      return {v1::Result{}, err};
    }
  }
  // The realm comes from the session and not from the payload, so a ticket cannot name another
  // realm's state.
  base::Result<guiblob::State> state = GUIBlobs->Exchange(ctx, session.RealmID, write);
  if (!state) {
    // The service's own error text is not passed on; the client gets one fixed message for reading
    // and writing.
    return failure(ticket, "GUI_BLOB_REJECTED", "GUI state could not be stored or read");
  }
  return v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, *state, now());
}

// Whole bytes below 1024, otherwise one decimal in the largest binary unit that leaves at least 1.
// For 1536, v starts at 1, the loop does not run, and 1536 / 1024 gives "1.5 KiB".
std::string formatBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  std::int64_t v = n / 1024;
  std::int64_t divisor = 1024;
  int unit = 0;
  // v only picks the unit; its truncated value is not printed. The division below starts again
  // from n, which keeps the fraction. The largest 64-bit value stops at unit 5, the last letter,
  // with a divisor of 2^60, so neither the index nor the divisor runs over.
  while (v >= 1024) {
    v /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(divisor),
                     "KMGTPE"[unit]);
}

}  // namespace torvex::repoworker
