/*
 * Answers tickets that prepare or cancel a passport replacement, keeping one JSON record per
 * operation id under Root. Handle and Cancel first check session, ticket and access, then do all
 * record work under the same per-operation lock file, so neither sees the other halfway. The
 * record moves from absent to "started" to "finished", and Cancel can turn any of these into
 * "canceled". A digest of realm and ticket ties the record to one request, and a stored result is
 * checked against the ticket before it is given out again.
 */
#include "pkg/repoworker/passport_preparations.hpp"

#include "base/hash.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/control/v1/passport_cancellation.hpp"
#include "pkg/control/v1/passport_replacement.hpp"
#include "pkg/errcat/catalog.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

namespace {

using Answer = std::pair<v1::Result, base::Error>;

constexpr std::string_view kStarted = "started";
constexpr std::string_view kFinished = "finished";
constexpr std::string_view kCanceled = "canceled";
constexpr std::string_view kAborted = "passport.preparation_aborted";
constexpr std::string_view kConflict = "passport.replacement_request_conflict";
constexpr std::string_view kDenied = "passport.replacement_denied";

// The encoded bytes of these members are what gets hashed. Renaming, reordering or adding one
// changes the digest of tickets already on disk, and their records would then be answered as
// conflicts.
struct digestInput {
  std::string realm_id;
  v1::Ticket ticket;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("realm_id", &digestInput::realm_id),
                      Member("ticket", &digestInput::ticket)};
  }
};

Answer fail(base::Error err) { return {v1::Result{}, std::move(err)}; }

// Absent: nullopt and no error.
base::Result<std::optional<passportPreparationRecord>> loadRecord(const std::string& path) {
  passportPreparationRecord record;
  if (base::Error err = decodeJSONFile(path, record)) {
    // Only a missing file counts as absent. A record that cannot be read or decoded is an error,
    // since taking it for absent would let Handle call Prepare a second time.
    if (err.is(base::ErrNotExist)) return std::optional<passportPreparationRecord>{};
    return base::Fail(err);
  }
  return std::optional<passportPreparationRecord>{std::move(record)};
}

// Tombstones are built by preparationError with the catalogue code of kAborted, so the literal
// code here has to agree with the catalogue; otherwise each canceled record would be refused on
// its next read. The aborted answer that Handle stores for an interrupted run has this same form.
bool isTombstone(const v1::Result& r) {
  return r.status == v1::kStatusError && r.error && r.error->code == "LOCK-2107" &&
         r.error->message == kAborted;
}

// The stored answer belongs to this ticket: valid, same identifiers, and a
// success names the same lock.
base::Error checkReceipt(const v1::Result& r, const v1::Ticket& ticket,
                         const v1::PreparePassportReplacementPayload& p,
                         std::string_view mismatch, std::string_view payload_mismatch) {
  if (base::Error err = r.Validate()) return err;
  if (r.operation_id != ticket.operation_id || r.request_id != ticket.request_id ||
      r.type != ticket.type) {
    return base::Error::New(std::string(mismatch));
  }
  // An error result carries no lock to compare, so its identifiers alone bind it to the ticket.
  if (r.status != v1::kStatusOk) return {};
  v1::PreparePassportReplacementResult body;
  if (base::Error err = v1::DecodePayload(r.result.text, body)) return err;
  if (body.repo_id != p.repo_id || body.path != p.path ||
      body.observed_lock_id != p.observed_lock_id) {
    return base::Error::New(std::string(payload_mismatch));
  }
  return {};
}

}  // namespace

std::string preparationDigest(const Session& session, const v1::Ticket& ticket) {
  base::Result<std::string> text = base::json::EncodeCompact(digestInput{session.RealmID, ticket});
  // A ticket that passed its checks always encodes; an empty text still
  // digests to a value no real request has.
  return base::Sha256Hex(text ? *text : std::string());
}

Answer preparationError(std::string_view key, base::Time now, const v1::Ticket& ticket) {
  return v1::NewErrorResult(ticket.operation_id, ticket.request_id, ticket.type,
                            v1::ErrorBody{errcat::SpecFor(key).Code, std::string(key), {}}, now);
}

base::Error ensurePassportRoot(const std::string& root) {
  if (base::Error err = durable::MkdirAll(root, 0700)) return err;
  // Syncing the parent makes the new directory entry itself survive a crash, not just what is
  // later written inside it.
  return durable::SyncDirectory(base::DirPath(root));
}

// Takes a ticket to one stored answer. If a first call writes "started" and Prepare then fails
// with an unlisted error, the second call finds "started", stores the aborted answer as "finished"
// and returns it, and a third call reads that answer back. Prepare is reached solely when no
// record exists, which is what keeps the operation from running twice.
Answer PassportPreparations::Handle(const base::Context& ctx, const Session& session,
                                    const v1::Ticket& ticket) const {
  if (base::Error err = session.Validate()) return fail(err);
  if (base::Error err = ticket.Validate()) return fail(err);
  if (ticket.type != v1::kPreparePassportReplacement || ticket.client_id != session.ClientID) {
    return fail(base::Error::New("passport ticket does not match authenticated session"));
  }
  v1::PreparePassportReplacementPayload p;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, p)) return fail(err);
  // Any error from the access check becomes a denial, whatever its cause. No record exists for it
  // yet, so the same ticket can be tried again once access is granted, unlike a denial from
  // Prepare below, which is stored.
  if (Authority.authorizeAccess(session, true, p.repo_id)) {
    return preparationError(kDenied, Authority.now(), ticket);
  }
  if (!base::IsAbsolute(Root)) {
    return preparationError("passport.replacement_unavailable", Authority.now(), ticket);
  }
  if (base::Error err = ensurePassportRoot(Root)) return fail(err);

  const std::string record_path = base::JoinPath(Root, ticket.operation_id + ".json");
  Answer answer;
  base::Error locked = WithFileLock(
      base::JoinPath(Root, ticket.operation_id + ".lock"), [&]() -> base::Error {
        if (base::Error err = ctx.err()) return err;
        const std::string digest = preparationDigest(session, ticket);
        base::Result<std::optional<passportPreparationRecord>> stored = loadRecord(record_path);
        if (!stored) return stored.error();

        if (!*stored) {
          passportPreparationRecord record{std::string(kPassportPreparationSchema), digest,
                                           std::string(kStarted), {}, {}};
          // This write must come before Prepare. If the process dies in between or during the
          // work, the record shows that the lock may have been touched; without it the next
          // attempt would look like a first one and repeat the work.
          if (base::Error err = atomicJSON(record_path, record)) return err;
          base::Error prepared = Authority.Prepare(ctx, session, p);
          Answer result;
          if (!prepared) {
            result = v1::NewSuccessResult(
                ticket.operation_id, ticket.request_id, ticket.type,
                v1::PreparePassportReplacementResult{p.repo_id, p.path, p.observed_lock_id,
                                                     "prepared"},
                Authority.now());
          } else if (prepared.is(ErrPassportReplacementDenied)) {
            result = preparationError(kDenied, Authority.now(), ticket);
          } else if (prepared.is(ErrPassportReplacementStale)) {
            result = preparationError("passport.replacement_stale", Authority.now(), ticket);
          } else if (prepared.is(ErrPathOwnerUnavailable)) {
            result = preparationError("passport.path_owner_unavailable", Authority.now(), ticket);
          } else {
            return prepared;  // stays "started": the next attempt closes it
          }
          if (result.second) return result.second;
          record.state = std::string(kFinished);
          record.result = result.first;
          // The answer is set only after the finished record is written. If this write fails, the
          // caller gets an error and the record on disk should still say "started", so a repeat is
          // closed as aborted even though Prepare had returned.
          if (base::Error err = atomicJSON(record_path, record)) return err;
          answer = result;
          return {};
        }

        passportPreparationRecord& record = **stored;
        if (record.schema != kPassportPreparationSchema) {
          return base::Error::New("invalid passport preparation record");
        }
        // The same operation id with another realm or any changed ticket field lands here. The
        // caller gets a conflict result and the stored record stays as it was.
        if (record.digest != digest) {
          answer = preparationError(kConflict, Authority.now(), ticket);
          return answer.second;
        }
        if (record.state == kStarted) {
          // An earlier run died or failed after it may have touched the
          // lock: close the operation for good instead of running again.
          Answer aborted = preparationError(kAborted, Authority.now(), ticket);
          if (aborted.second) return aborted.second;
          record.state = std::string(kFinished);
          record.result = aborted.first;
          if (base::Error err = atomicJSON(record_path, record)) return err;
          answer = aborted;
          return {};
        }
        if (record.state != kFinished && record.state != kCanceled) {
          return base::Error::New("invalid passport preparation state");
        }
        if (!record.result) return base::Error::New("passport preparation receipt missing");
        if (record.state == kCanceled && !isTombstone(*record.result)) {
          return base::Error::New("invalid cancellation tombstone");
        }
        // A canceled record passes this check too, because Cancel builds its tombstone from the
        // identifiers of the preparation ticket and not from those of its own.
        if (base::Error err =
                checkReceipt(*record.result, ticket, p, "passport preparation receipt mismatch",
                             "passport receipt payload mismatch")) {
          return err;
        }
        answer = {*record.result, {}};
        return {};
      });
  if (locked) return fail(locked);
  return answer;
}

// Works on the record of the preparation ticket nested in the payload, while the reply carries the
// identifiers of the cancellation ticket. An absent, started or finished operation ends as
// "canceled"; one already canceled is left alone and reported as a success again.
Answer PassportPreparations::Cancel(const base::Context& ctx, const Session& session,
                                    const v1::Ticket& ticket) const {
  if (base::Error err = session.Validate()) return fail(err);
  if (base::Error err = ticket.Validate()) return fail(err);
  if (ticket.type != v1::kCancelPassportPreparation || ticket.client_id != session.ClientID) {
    return fail(base::Error::New("cancellation does not match session"));
  }
  v1::CancelPassportPreparationPayload cancel;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, cancel)) return fail(err);
  const v1::Ticket& inner = cancel.preparation;
  v1::PreparePassportReplacementPayload p;
  if (base::Error err = v1::DecodePayload(inner.payload.text, p)) return fail(err);
  if (Authority.authorizePassportCleanup(session)) {
    return preparationError(kDenied, Authority.now(), ticket);
  }
  if (!base::IsAbsolute(Root)) {
    return preparationError("passport.replacement_unavailable", Authority.now(), ticket);
  }
  if (base::Error err = ensurePassportRoot(Root)) return fail(err);

  const std::string record_path = base::JoinPath(Root, inner.operation_id + ".json");
  bool conflict = false;
  base::Error locked = WithFileLock(
      base::JoinPath(Root, inner.operation_id + ".lock"), [&]() -> base::Error {
        if (base::Error err = ctx.err()) return err;
        // Uses the nested ticket and the caller's realm, exactly as Handle does. The cancellation
        // must therefore carry the preparation ticket unchanged and come from the same realm, or
        // the digests differ and it is a conflict.
        const std::string digest = preparationDigest(session, inner);
        base::Result<std::optional<passportPreparationRecord>> stored = loadRecord(record_path);
        if (!stored) return stored.error();
        // With no stored record this one is written as canceled, digest included. A preparation
        // that arrives after its own cancellation then finds it and gets the tombstone without
        // Prepare being called.
        passportPreparationRecord record{std::string(kPassportPreparationSchema), digest, {}, {},
                                         {}};
        if (*stored) {
          record = **stored;
          if (record.schema != kPassportPreparationSchema) {
            return base::Error::New("invalid preparation record");
          }
          if (record.digest != digest) {
            conflict = true;
            return {};
          }
          if (record.state == kStarted) {
            if (record.result) return base::Error::New("started preparation has a receipt");
          } else if (record.state == kFinished || record.state == kCanceled) {
            if (!record.result) return base::Error::New("preparation receipt missing");
            if (base::Error err = checkReceipt(*record.result, inner, p,
                                               "preparation receipt mismatch",
                                               "preparation receipt payload mismatch")) {
              return err;
            }
            if (record.state == kCanceled) {
              // A repeated cancellation stops here without a write, which also keeps prior_result
              // from being replaced by the tombstone.
              if (isTombstone(*record.result)) return {};
              return base::Error::New("invalid cancellation tombstone");
            }
            // Keeps the answer the finished preparation gave, since result is about to be
            // overwritten. Records that were absent or "started" have no such answer and leave
            // this empty.
            record.prior_result = record.result;
          } else {
            return base::Error::New("invalid preparation state");
          }
        }
        // Built for the nested ticket: Handle later compares operation id, request id and type
        // with that ticket, and a tombstone carrying the cancellation's own identifiers would fail
        // there.
        Answer tombstone = preparationError(kAborted, Authority.now(), inner);
        if (tombstone.second) return tombstone.second;
        record.state = std::string(kCanceled);
        record.result = tombstone.first;
        return atomicJSON(record_path, record);
      });
  if (locked) return fail(locked);
  // The conflict travels in a flag because an error returned from the locked section would reach
  // the caller as a plain failure with an empty result, not as a catalogue answer.
  if (conflict) return preparationError(kConflict, Authority.now(), ticket);
  return v1::NewSuccessResult(
      ticket.operation_id, ticket.request_id, ticket.type,
      v1::CancelPassportPreparationResult{inner.operation_id, inner.request_id, "canceled"},
      Authority.now());
}

}  // namespace torvex::repoworker
