/*
 * Keeps the life of a realm removal as JSON files under Root: one record per operation and, for
 * removals confirmed by a code, a mail job in outbox that holds the code in clear. BeginOperation
 * writes both, a sender claims the job with ClaimPendingMail, renders it and reports through
 * markMail, and Confirm checks the entered code against the hash in the record. A policy removal
 * skips code and mail and starts in the deleting state. Advance then moves the record on one state
 * at a time. The methods that change files share one lock file and do their reading, checking and
 * writing inside it.
 */
#include "pkg/repoworker/realm_removal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/hmac.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::repoworker {

const base::Error ErrRealmRemovalStoreIncomplete =
    base::Error::New("realm removal store is incomplete");
const base::Error ErrRealmRemovalRecordInvalid = base::Error::New("realm removal record invalid");
const base::Error ErrRealmRemovalOTPInvalid = base::Error::New("realm removal OTP invalid");
const base::Error ErrRealmRemovalOTPExpired = base::Error::New("realm removal OTP expired");
const base::Error ErrRealmRemovalNotAwaiting =
    base::Error::New("realm removal is not awaiting confirmation");
const base::Error ErrRealmRemovalMailInvalid =
    base::Error::New("realm removal mail record invalid");
const base::Error ErrRealmRemovalMailAttempt =
    base::Error::New("realm removal mail attempt mismatch");

namespace {

// 15 bytes are 120 bits, which Base32 turns into exactly 24 characters of 5 bits, with no partial
// group at the end.
constexpr std::size_t kOTPBytes = 15;
constexpr std::size_t kMinPepper = 32;
constexpr std::size_t kMaxMailError = 240;

bool IsUUID(std::string_view text) { return base::ParseUuidIdentifier(text).has_value(); }

base::Error CheckOperationID(std::string_view id) {
  if (!IsUUID(id)) return base::Error::New("realm removal operation_id must be UUID");
  return {};
}

// The flag folds only decoding failures into ErrRealmRemovalRecordInvalid. Read errors pass
// through either way, so callers can still recognise a missing record by ErrNotExist.
base::Result<RealmRemovalRecord> DecodeRecord(const std::string& path, std::string_view id,
                                              bool decode_as_invalid) {
  base::Result<std::string> text = readWholeFile(path);
  if (!text) return base::Fail(text.error());
  base::Result<RealmRemovalRecord> record = decodeRealmRemovalRecord(*text, id);
  if (!record && decode_as_invalid) return base::Fail(ErrRealmRemovalRecordInvalid);
  return record;
}

// Ends a job in memory; the caller must save it. The address and the code are dropped so that a
// finished job no longer holds them, and with attempt_id empty a late report from the old attempt
// no longer matches in markMail.
void EndJob(RealmRemovalMailJob& job, std::string_view state) {
  job.delivery_state = std::string(state);
  job.delivery_address.clear();
  job.otp.clear();
  job.attempt_id.clear();
  job.attempted_at.reset();
}

// Pending and sending are the states in which the job still holds the address and code, so these
// are the ones left to cancel.
bool Live(const RealmRemovalMailJob& job) {
  return job.delivery_state == kRemovalMailPending || job.delivery_state == kRemovalMailSending;
}

}  // namespace

base::Time RealmRemovalStore::now() const { return Now ? Now() : base::Clock::SystemNow(); }

// The id becomes part of the path as it stands, so it must have passed a UUID check before it gets
// here.
std::string RealmRemovalStore::mailPath(std::string_view operation_id) const {
  return Root + "/outbox/" + std::string(operation_id) + ".json";
}

std::string RealmRemovalStore::recordPath(std::string_view operation_id) const {
  return Root + "/" + std::string(operation_id) + ".json";
}

// The digest is keyed with OTPPepper, so codes cannot be tested against a stored hash without that
// key. A changed pepper also makes outstanding codes fail to match. The 32 digest bytes become 64
// hex digits.
std::string RealmRemovalStore::hash(std::string_view code) const {
  const base::Sha256Digest mac = base::HmacSha256(OTPPepper, code);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

base::Error RealmRemovalStore::complete() const {
  // Root must be absolute, so the store does not move with the working directory. ClaimPendingMail
  // and markMail test Root on their own instead, so a mail sender needs neither the pepper nor the
  // code settings.
  if (!Root.starts_with("/") || OTPPepper.size() < kMinPepper || TTL <= base::Duration::zero() ||
      Attempts <= 0) {
    return ErrRealmRemovalStoreIncomplete;
  }
  return {};
}

base::Result<RealmRemovalRecord> RealmRemovalStore::load(std::string_view operation_id) const {
  return DecodeRecord(recordPath(operation_id), operation_id, true);
}

base::Result<std::string> newRealmRemovalOTP(const base::RandomSource& random) {
  base::Result<std::string> bytes = (random ? random : base::RandomSource(base::RandomBytes))(kOTPBytes);
  if (!bytes) return base::Fail(bytes.error());
  // A source that returns fewer bytes without an error would otherwise yield a shorter, more
  // easily guessed code.
  if (bytes->size() != kOTPBytes) return base::Fail(base::Error::New("short random read"));
  return base::Base32Encode(*bytes, base::Padding::kWithout);
}

base::Result<RealmRemovalBegun> RealmRemovalStore::BeginOperation(std::string_view operation_id,
                                                                  std::string_view realm_id,
                                                                  const RealmRemovalScope& scope,
                                                                  RealmRemovalRequest request) const {
  if (base::Error err = complete()) return base::Fail(err);
  if (base::Error err = CheckOperationID(operation_id)) return base::Fail(err);
  if (!IsUUID(realm_id)) return base::Fail(base::Error::New("realm removal realm_id must be UUID"));
  if (base::Error err = validateScope(scope)) return base::Fail(err);
  // The canonical address replaces the given one before the request is stored or compared, so a
  // retry that spells the address differently but has the same canonical form still counts as the
  // same request.
  base::Result<std::string> email = onboarding::canonicalEmail(request.notification_email);
  if (!email) return base::Fail(base::Error::New("realm removal notification email is invalid"));
  request.notification_email = *email;

  // One instant serves the record and the mail job, so both carry the same creation and expiry
  // times.
  const base::Time at = now();
  base::Result<std::string> code = newRealmRemovalOTP(Random);
  if (!code) return base::Fail(code.error());

  RealmRemovalRecord record;
  record.schema = std::string(kRealmRemovalSchema);
  record.operation_id = std::string(operation_id);
  record.realm_id = std::string(realm_id);
  record.scope = scope;
  record.request = request;
  // The record gets only the hash; the code itself goes into the mail job and the result.
  record.otp_hash = hash(*code);
  record.attempts_left = Attempts;
  record.state = std::string(kRemovalAwaitingConfirmation);
  record.created_at = at;
  record.expires_at = at.add(TTL);

  // Drawn before the lock is taken, like the code, so a failing random source leaves no files
  // behind. A replay simply discards both.
  base::Result<base::Uuid> message_id = base::NewRandomUuid(Random ? Random : base::RandomBytes);
  if (!message_id) return base::Fail(message_id.error());

  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);
  RealmRemovalBegun begun;
  base::Error err = WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    // Looking up the id and writing the files happen under one lock, so two calls with the same
    // operation id cannot both create it.
    base::Result<RealmRemovalRecord> stored = load(operation_id);
    if (stored) {
      if (stored->realm_id != realm_id || !(stored->request == request)) {
        return base::Error::New("realm removal operation conflicts with prior request");
      }
      // A replay returns the stored record with begun.code left empty: only the hash was kept
      // there, and the code generated by this call belongs to nothing.
      begun.record = *stored;
      return {};
    }
    // Only a missing record may be created. An unreadable one is reported, not overwritten.
    if (!stored.error().is(base::ErrNotExist)) return stored.error();
    const std::string path = recordPath(operation_id);
    if (base::Error e = atomicJSON(path, record)) return e;
    RealmRemovalMailJob job;
    job.schema = std::string(kRealmRemovalMailSchema);
    job.message_id = message_id->to_string();
    job.operation_id = record.operation_id;
    job.delivery_address = request.notification_email;
    job.otp = *code;
    job.delivery_state = std::string(kRemovalMailPending);
    job.created_at = at;
    job.expires_at = record.expires_at;
    base::Error e = durable::MkdirAll(Root + "/outbox", 0700);
    if (!e) e = atomicJSON(mailPath(operation_id), job);
    // Without its job the record would wait for a code that no mail delivers, and a retry would
    // take it for a finished begin. Removing it lets the retry start afresh; if that fails too,
    // both errors are returned.
    if (e) {
      if (base::Error undo = removeIfPresent(path)) return base::Error::Join({e, undo});
      return e;
    }
    begun.record = record;
    begun.code = *code;
    return {};
  });
  if (err) return base::Fail(err);
  return begun;
}

base::Result<RealmRemovalRecord> RealmRemovalStore::BeginPolicyRemoval(
    std::string_view operation_id, std::string_view realm_id,
    const RealmRemovalScope& scope) const {
  if (base::Error err = complete()) return base::Fail(err);
  if (base::Error err = CheckOperationID(operation_id)) return base::Fail(err);
  if (!IsUUID(realm_id)) return base::Fail(base::Error::New("realm removal realm_id must be UUID"));
  if (base::Error err = validateScope(scope)) return base::Fail(err);
  if (base::Error err = durable::MkdirAll(Root, 0700)) return base::Fail(err);
  RealmRemovalRecord result;
  base::Error err = WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    base::Result<RealmRemovalRecord> stored = load(operation_id);
    if (stored) {
      // There is no request to compare here, so the realm id decides whether a repeated call is
      // the same operation. A match returns the stored record in whatever state it has reached.
      if (stored->realm_id != realm_id) {
        return base::Error::New("realm removal operation conflicts with prior request");
      }
      result = *stored;
      return {};
    }
    if (!stored.error().is(base::ErrNotExist)) return stored.error();
    const base::Time at = now();
    RealmRemovalRecord record;
    record.schema = std::string(kRealmRemovalSchema);
    record.operation_id = std::string(operation_id);
    record.realm_id = std::string(realm_id);
    record.scope = scope;
    // Starting in the deleting state bypasses Confirm, so PendingConfirmed lists the operation at
    // once. No code hash is set and no mail job is written.
    record.state = std::string(kRemovalDeleting);
    record.created_at = at;
    record.confirmed_at = at;
    // No confirmation window exists, so creation, confirmation and expiry share one instant.
    record.expires_at = at;
    if (base::Error e = atomicJSON(recordPath(operation_id), record)) return e;
    result = record;
    return {};
  });
  if (err) return base::Fail(err);
  return result;
}

base::Result<std::vector<RealmRemovalRecord>> RealmRemovalStore::PendingConfirmed() const {
  if (base::Error err = complete()) return base::Fail(err);
  std::vector<RealmRemovalRecord> pending;
  base::Error err = WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    base::Result<std::vector<std::string>> paths = listRecordFiles(Root, false);
    if (!paths) return paths.error();
    for (const std::string& path : *paths) {
      const std::string name = base::BasePath(path);
      // The last five characters, \".json\", are cut off so that the file name gives the expected
      // id. A record whose operation_id differs from its file name is refused.
      base::Result<RealmRemovalRecord> record =
          DecodeRecord(path, name.substr(0, name.size() - 5), true);
      // One bad record fails the whole listing, so the caller does not mistake a partial list for
      // all outstanding work.
      if (!record) return record.error();
      // These are the states after confirmation and before completion; awaiting, expired and
      // completed records need no further work.
      if (record->state == kRemovalDeleting || record->state == kRemovalRecoveryReady ||
          record->state == kRemovalRevokeAllClients) {
        pending.push_back(*std::move(record));
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  // Sorting by id makes the result independent of the order in which the files were listed.
  std::sort(pending.begin(), pending.end(),
            [](const RealmRemovalRecord& a, const RealmRemovalRecord& b) {
              return a.operation_id < b.operation_id;
            });
  return pending;
}

base::Result<RealmRemovalRecord> RealmRemovalStore::Confirm(std::string_view operation_id,
                                                            std::string_view code) const {
  if (base::Error err = complete()) return base::Fail(err);
  if (base::Error err = CheckOperationID(operation_id)) return base::Fail(err);
  RealmRemovalRecord result;
  base::Error err = WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    // Passing false keeps the decoder's own error, which the other lookups under the lock replace
    // with the general one.
    base::Result<RealmRemovalRecord> loaded =
        DecodeRecord(recordPath(operation_id), operation_id, false);
    if (!loaded) return loaded.error();
    RealmRemovalRecord& record = *loaded;
    // Also answers a second confirmation: after a success the state is deleting, so the same code
    // cannot be used twice.
    if (record.state != kRemovalAwaitingConfirmation) return ErrRealmRemovalNotAwaiting;
    const std::string path = recordPath(operation_id);
    // The expiry instant itself is already too late: with a TTL of 15 minutes, a code created at
    // 12:00:00 is refused from 12:15:00 on.
    if (now() >= record.expires_at) {
      record.state = std::string(kRemovalExpired);
      record.otp_hash.clear();
      // The expiry is the answer; a failed save is retried by the next call.
      (void)atomicJSON(path, record);
      return ErrRealmRemovalOTPExpired;
    }
    // Surrounding white space from copying the code out of the mail is ignored; the rest must
    // match exactly, including case.
    const std::string offered = hash(base::TrimSpace(code));
    // The comparison takes the same time wherever the digests differ, so timing does not show how
    // much of a hash matched.
    if (!base::ConstantTimeEqual(offered, record.otp_hash)) {
      // With Attempts at 3, wrong codes leave 2, 1 and then 0; the third expires the record and
      // clears its hash. That call still answers that the code is invalid, and later ones get
      // ErrRealmRemovalNotAwaiting.
      record.attempts_left -= 1;
      if (record.attempts_left <= 0) {
        record.state = std::string(kRemovalExpired);
        record.otp_hash.clear();
      }
      // An unsaved spent attempt would hand out one more guess: say so.
      if (base::Error write = atomicJSON(path, record)) {
        return base::Error::Join({ErrRealmRemovalOTPInvalid, write});
      }
      return ErrRealmRemovalOTPInvalid;
    }
    record.otp_hash.clear();
    record.attempts_left = 0;
    record.state = std::string(kRemovalDeleting);
    record.confirmed_at = now();
    // The confirmed state is saved before the mail job is touched, so the outcome does not depend
    // on the outbox.
    if (base::Error write = atomicJSON(path, record)) return write;
    result = record;
    base::Result<RealmRemovalMailJob> job = loadMail(mailPath(operation_id));
    // A missing or unreadable job is passed over, since the confirmation already stands. A live
    // one is cancelled so that a code no longer needed is not claimed for sending.
    if (job && Live(*job)) {
      const std::optional<base::Time> attempted = job->attempted_at;
      EndJob(*job, kRemovalMailCanceled);
      // EndJob clears the attempt time; it is put back so the cancelled job still shows whether a
      // send had been tried.
      job->attempted_at = attempted;
      if (base::Error write = atomicJSON(mailPath(operation_id), *job)) return write;
    }
    return {};
  });
  if (err) return base::Fail(err);
  return result;
}

base::Result<RealmRemovalRecord> RealmRemovalStore::Load(std::string_view operation_id) const {
  if (base::Error err = complete()) return base::Fail(err);
  if (base::Error err = CheckOperationID(operation_id)) return base::Fail(err);
  // Takes no lock of its own, which lets Advance call it while holding the lock.
  return DecodeRecord(recordPath(operation_id), operation_id, false);
}

base::Result<RealmRemovalRecord> RealmRemovalStore::Advance(std::string_view operation_id,
                                                            std::string_view from,
                                                            std::string_view to) const {
  if (base::Error err = complete()) return base::Fail(err);
  // The states form a single chain: deleting, recovery ready, revoke all clients, completed.
  // Skipping a step or going back is refused before any file is read.
  const bool allowed = (from == kRemovalDeleting && to == kRemovalRecoveryReady) ||
                       (from == kRemovalRecoveryReady && to == kRemovalRevokeAllClients) ||
                       (from == kRemovalRevokeAllClients && to == kRemovalCompleted);
  if (!allowed) return base::Fail(base::Error::New("invalid realm removal transition"));
  RealmRemovalRecord result;
  base::Error err = WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    base::Result<RealmRemovalRecord> record = Load(operation_id);
    if (!record) return record.error();
    // Makes a step repeatable: a caller that stopped after the save can ask for the same
    // transition again and gets the stored record without a second write.
    if (record->state == to) {
      result = *record;
      return {};
    }
    // The stored state decides, not the caller's belief: a record still awaiting its code cannot
    // be moved to recovery ready, even though that step is allowed from deleting.
    if (record->state != from) {
      return base::Error::New("realm removal state conflicts with requested transition");
    }
    record->state = std::string(to);
    if (base::Error write = atomicJSON(recordPath(operation_id), *record)) return write;
    result = *record;
    return {};
  });
  if (err) return base::Fail(err);
  return result;
}

base::Result<RealmRemovalRecord> decodeRealmRemovalRecord(std::string_view text,
                                                          std::string_view operation_id) {
  RealmRemovalRecord record;
  if (base::Error err = base::json::Decode(text, record, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  // Comparing the id inside the text with the expected one catches a record stored under another
  // operation's name.
  if (record.schema != kRealmRemovalSchema || record.operation_id != operation_id) {
    return base::Fail(ErrRealmRemovalRecordInvalid);
  }
  return record;
}

base::Result<RealmRemovalMailJob> loadMail(const std::string& path) {
  base::Result<std::string> text = readWholeFile(path);
  if (!text) return base::Fail(text.error());
  return decodeRealmRemovalMail(*text);
}

base::Result<RealmRemovalMailJob> decodeRealmRemovalMail(std::string_view text) {
  RealmRemovalMailJob job;
  // Syntax, schema and id failures all give the same error, so callers need to tell only a bad job
  // from a failed read.
  if (base::json::Decode(text, job, base::json::Mode::kLenient) ||
      job.schema != kRealmRemovalMailSchema || !base::ParseUuid(job.operation_id) ||
      !base::ParseUuid(job.message_id)) {
    return base::Fail(ErrRealmRemovalMailInvalid);
  }
  return job;
}

base::Result<RealmRemovalMailJob> RealmRemovalStore::ClaimPendingMail(base::Duration stale) const {
  if (!Root.starts_with("/") || stale <= base::Duration::zero()) {
    return base::Fail(base::Error::New("realm removal mail store is incomplete"));
  }
  std::optional<RealmRemovalMailJob> claimed;
  base::Error err = WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    base::Result<std::vector<std::string>> paths = listRecordFiles(Root + "/outbox", true);
    if (!paths) return paths.error();
    for (const std::string& path : *paths) {
      base::Result<RealmRemovalMailJob> job = loadMail(path);
      if (!job) return ErrRealmRemovalMailInvalid;
      // The job names the record; a job whose id cannot name a file is bad.
      if (!IsUUID(job->operation_id)) return ErrRealmRemovalMailInvalid;
      // The job alone does not decide whether to send; its record must still be awaiting a code
      // that has not expired.
      base::Result<RealmRemovalRecord> record = load(job->operation_id);
      if (!record) return record.error();
      const base::Time at = now();
      const bool awaiting = record->state == kRemovalAwaitingConfirmation;
      if (!awaiting || at >= record->expires_at) {
        // Expiry is saved here as well, so a record nobody tries to confirm still leaves the
        // awaiting state. The record goes first; if saving the job then fails, the next pass finds
        // the record no longer awaiting and cancels the job.
        if (awaiting) {
          record->state = std::string(kRemovalExpired);
          record->otp_hash.clear();
          if (base::Error e = atomicJSON(recordPath(job->operation_id), *record)) return e;
        }
        // Finished jobs are not written again, so repeated passes leave them unchanged.
        if (Live(*job)) {
          EndJob(*job, kRemovalMailCanceled);
          if (base::Error e = atomicJSON(path, *job)) return e;
        }
        continue;
      }
      base::Result<bool> claim = claimRemovalMailFile(path, *job, at, stale, Random);
      if (!claim) return claim.error();
      // The first successful claim ends the pass, so a call hands out at most one job. False means
      // this job is not to be taken now, and the search goes on.
      if (*claim) {
        claimed = *job;
        return {};
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  // An empty outbox and one with nothing to claim look the same to the caller: ErrNotExist means
  // no work, not a failure.
  if (!claimed) return base::Fail(base::ErrNotExist);
  return *claimed;
}

base::Error RealmRemovalStore::markMail(std::string_view operation_id, std::string_view attempt_id,
                                        std::string_view reason, bool permanent,
                                        bool queued) const {
  if (!Root.starts_with("/")) return base::Error::New("realm removal mail store is incomplete");
  // An empty attempt id must be refused here: pending and finished jobs have theirs cleared, and
  // an empty value should not count as naming an attempt.
  if (!IsUUID(operation_id) || attempt_id.empty()) {
    return base::Error::New("realm removal mail identifiers are invalid");
  }
  return WithFileLock(Root + "/.realm-removal.lock", [&]() -> base::Error {
    const std::string path = mailPath(operation_id);
    base::Result<RealmRemovalMailJob> job = loadMail(path);
    if (!job) return job.error();
    // A repeated success report is accepted whatever attempt it names, because queuing has already
    // cleared the stored attempt id.
    if (queued && job->delivery_state == kRemovalMailQueued) return {};
    // Only the attempt that holds the claim may report. If a job was claimed again under a new
    // attempt id, the earlier sender's result is refused and cannot overwrite the newer one.
    if (job->delivery_state != kRemovalMailSending || job->attempt_id != attempt_id) {
      return ErrRealmRemovalMailAttempt;
    }
    if (queued) {
      EndJob(*job, kRemovalMailQueued);
      job->last_error.clear();
      job->queued_at = now();
    } else if (permanent) {
      // A permanent failure drops the address and code, so the job cannot be sent again; only the
      // reason remains.
      EndJob(*job, kRemovalMailFailed);
      job->last_error = safeMailError(reason);
    } else {
      // The attempt's time stays so that the next passes back off.
      job->delivery_state = std::string(kRemovalMailPending);
      job->attempt_id.clear();
      job->last_error = safeMailError(reason);
    }
    return atomicJSON(path, *job);
  });
}

std::string safeMailError(std::string_view text) {
  std::string out(base::TrimSpace(text));
  for (char& c : out) {
    // Line breaks become spaces one for one, so a reply of several lines is stored as a single
    // line.
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (out.size() > kMaxMailError) out.resize(kMaxMailError);
  // Blank input gets a fixed text, so a failed attempt still leaves a visible reason.
  if (out.empty()) return "mail submission failed";
  return out;
}

base::Result<std::string> parseRealmRemovalMailID(std::string_view message_id) {
  // 36 is the length of a UUID with its hyphens. The listed characters would end the Message-ID
  // early, add a second @ or start a new header line.
  if (message_id.size() != 36 || message_id.find_first_of("<>@\r\n") != std::string_view::npos) {
    return base::Fail(base::Error::New("invalid realm removal mail message_id"));
  }
  return std::string(message_id);
}

base::Result<std::string> removalMailHeader(std::string_view sender, std::string_view recipient,
                                            std::string_view message_id_domain,
                                            std::string_view message_id, base::Time created_at,
                                            std::string_view subject) {
  base::Result<std::string> from = onboarding::canonicalEmail(sender);
  if (!from) return base::Fail(base::Wrapf(from.error(), "SMTP from: {}"));
  base::Result<std::string> to = onboarding::canonicalEmail(recipient);
  if (!to) return base::Fail(base::Wrapf(to.error(), "SMTP recipient: {}"));
  // Trimmed and lower-cased before the check, so surrounding blanks are accepted while blanks,
  // line breaks or address characters inside the name are not.
  const std::string domain = base::ToLowerASCII(base::TrimSpace(message_id_domain));
  if (domain.empty() || domain.find_first_of("@<>\r\n \t") != std::string::npos) {
    return base::Fail(base::Error::New("invalid mail message_id_domain"));
  }
  std::string m;
  m += "From: Torvex <" + *from + ">\r\n";
  m += "To: <" + *to + ">\r\n";
  m += "Date: " + base::FormatRFC5322(created_at) + "\r\n";
  // The id comes from the stored job, so a mail sent again after a failed attempt keeps its
  // Message-ID and can be recognised as the same message.
  m += "Message-ID: <" + std::string(message_id) + "@" + domain + ">\r\n";
  m += "Subject: " + std::string(subject) + "\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  // The empty line ends the header block; callers append the body straight after it.
  m += "\r\n";
  return m;
}

base::Result<std::string> RenderRealmRemovalMail(std::string_view sender,
                                                 std::string_view message_id_domain,
                                                 const RealmRemovalMailJob& job) {
  // Only a claimed job can be rendered. Ended jobs have lost their address and code, and a pending
  // one belongs to no attempt that could report back.
  if (job.delivery_state != kRemovalMailSending || job.delivery_address.empty() ||
      job.otp.empty()) {
    return base::Fail(base::Error::New("realm removal mail job is not claimable"));
  }
  base::Result<std::string> id = parseRealmRemovalMailID(job.message_id);
  // An unusable message id is passed on unparsed here so that sender, recipient and domain errors
  // are reported first. The header built with it is thrown away by the id check that follows.
  base::Result<std::string> header = removalMailHeader(
      sender, job.delivery_address, message_id_domain, id ? *id : job.message_id, job.created_at,
      "Torvex participation removal confirmation");
  if (!header) return base::Fail(header.error());
  if (!id) return base::Fail(id.error());
  std::string m = *header;
  m += "A request was made to remove your Torvex participation from this server.\r\n\r\n";
  m += "This will invalidate all active client activations for your Torvex realm and remove its "
       "server-side repository participation.\r\n\r\n";
  // The code stands on a line of its own, and Confirm trims the blanks or line breaks that may be
  // copied with it.
  m += "Confirmation code:\r\n\r\n" + job.otp + "\r\n\r\n";
  m += "The code expires at " + base::FormatUTCSeconds(job.expires_at) +
       ". If this was not you, ignore this e-mail and contact the server administrator.\r\n";
  return m;
}

}  // namespace torvex::repoworker
