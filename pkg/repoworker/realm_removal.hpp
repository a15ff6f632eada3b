// The realm removal journal: one removal record per operation, its
// confirmation mail job, and the state machine both move through.
//
// Layout under Root (directories 0700, files 0600):
//   .realm-removal.lock          the store lock
//   <operation_id>.json          RealmRemovalRecord
//   outbox/<operation_id>.json   RealmRemovalMailJob
// Every change happens under the lock; Load reads without it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kRealmRemovalSchema = "torvex.realm-removal/v1";
inline constexpr std::string_view kRealmRemovalMailSchema = "torvex.realm-removal-mail/v1";

// RealmRemovalState
inline constexpr std::string_view kRemovalAwaitingConfirmation = "awaiting_confirmation";
inline constexpr std::string_view kRemovalDeleting = "deleting";
inline constexpr std::string_view kRemovalRecoveryReady = "recovery_ready";
inline constexpr std::string_view kRemovalRevokeAllClients = "revoke_all_clients";
inline constexpr std::string_view kRemovalCompleted = "completed";
inline constexpr std::string_view kRemovalExpired = "expired";

// RealmRemovalMailState
inline constexpr std::string_view kRemovalMailPending = "pending";
inline constexpr std::string_view kRemovalMailSending = "sending";
inline constexpr std::string_view kRemovalMailQueued = "queued";
inline constexpr std::string_view kRemovalMailFailed = "failed";
inline constexpr std::string_view kRemovalMailCanceled = "canceled";

extern const base::Error ErrRealmRemovalStoreIncomplete;  // "realm removal store is incomplete"
extern const base::Error ErrRealmRemovalRecordInvalid;    // "realm removal record invalid"
extern const base::Error ErrRealmRemovalOTPInvalid;       // "realm removal OTP invalid"
extern const base::Error ErrRealmRemovalOTPExpired;       // "realm removal OTP expired"
// "realm removal is not awaiting confirmation"
extern const base::Error ErrRealmRemovalNotAwaiting;
// "realm removal mail record invalid"
extern const base::Error ErrRealmRemovalMailInvalid;
// "realm removal mail attempt mismatch"
extern const base::Error ErrRealmRemovalMailAttempt;

struct RealmRemovalRequest {
  std::string notification_email;  // canonical form
  bool erasure_requested = false;
  std::string recovery_public_key;  // OpenSSH text of an Ed25519 key

  static auto json_members() {
    using base::json::Member;
    using R = RealmRemovalRequest;
    return std::tuple{Member("notification_email", &R::notification_email),
                      Member("erasure_requested", &R::erasure_requested),
                      Member("recovery_public_key", &R::recovery_public_key)};
  }
  friend bool operator==(const RealmRemovalRequest&, const RealmRemovalRequest&) = default;
};

struct RealmRemovalRecord {
  std::string schema;
  std::string operation_id;
  std::string realm_id;
  RealmRemovalScope scope;
  RealmRemovalRequest request;
  std::string otp_hash;  // while awaiting confirmation
  std::int64_t attempts_left = 0;
  std::string state;
  base::Time created_at;
  std::optional<base::Time> confirmed_at;
  base::Time expires_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RealmRemovalRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("operation_id", &R::operation_id),
                      Member("realm_id", &R::realm_id),
                      Member("scope", &R::scope),
                      Member("request", &R::request),
                      Member("otp_hash", &R::otp_hash, kOmitEmpty),
                      Member("attempts_left", &R::attempts_left),
                      Member("state", &R::state),
                      Member("created_at", &R::created_at),
                      Member("confirmed_at", &R::confirmed_at, kOmitEmpty),
                      Member("expires_at", &R::expires_at)};
  }
  friend bool operator==(const RealmRemovalRecord&, const RealmRemovalRecord&) = default;
};

struct RealmRemovalMailJob {
  std::string schema;
  std::string message_id;
  std::string operation_id;
  std::string delivery_address;  // cleared when the job ends
  std::string otp;               // the clear code; cleared when the job ends
  std::string delivery_state;
  std::string attempt_id;
  std::optional<base::Time> attempted_at;
  std::optional<base::Time> queued_at;
  std::string last_error;
  base::Time created_at;
  base::Time expires_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using J = RealmRemovalMailJob;
    return std::tuple{Member("schema", &J::schema),
                      Member("message_id", &J::message_id),
                      Member("operation_id", &J::operation_id),
                      Member("delivery_address", &J::delivery_address, kOmitEmpty),
                      Member("otp", &J::otp, kOmitEmpty),
                      Member("delivery_state", &J::delivery_state),
                      Member("attempt_id", &J::attempt_id, kOmitEmpty),
                      Member("attempted_at", &J::attempted_at, kOmitEmpty),
                      Member("queued_at", &J::queued_at, kOmitEmpty),
                      Member("last_error", &J::last_error, kOmitEmpty),
                      Member("created_at", &J::created_at),
                      Member("expires_at", &J::expires_at)};
  }
  friend bool operator==(const RealmRemovalMailJob&, const RealmRemovalMailJob&) = default;
};

struct RealmRemovalBegun {
  RealmRemovalRecord record;
  std::string code;  // empty for a repeated request
};

// A plain value; callers fill it. The mail half needs only Root.
struct RealmRemovalStore {
  std::string Root;                   // <results root>/realm-removals, absolute
  std::string OTPPepper;              // at least 32 bytes
  base::Duration TTL{};               // validity of a requested removal
  std::int64_t Attempts = 0;          // code attempts per removal
  std::function<base::Time()> Now;    // empty: the system clock
  base::RandomSource Random;          // empty: the cryptographic source

  // Starts a removal, or returns the stored one (with an empty code) for a
  // repeated identical request.
  [[nodiscard]] base::Result<RealmRemovalBegun> BeginOperation(std::string_view operation_id,
                                                               std::string_view realm_id,
                                                               const RealmRemovalScope& scope,
                                                               RealmRemovalRequest request) const;
  // Starts a removal that needs no confirmation: a new record is written
  // straight in "deleting" with an empty request; a stored one of the same
  // realm is returned unchanged, whatever its state and scope.
  [[nodiscard]] base::Result<RealmRemovalRecord> BeginPolicyRemoval(
      std::string_view operation_id, std::string_view realm_id,
      const RealmRemovalScope& scope) const;
  // The confirmed removals not yet completed, by operation id; any record
  // that cannot be read as one is ErrRealmRemovalRecordInvalid.
  [[nodiscard]] base::Result<std::vector<RealmRemovalRecord>> PendingConfirmed() const;
  // Checks the code; on success the removal moves to "deleting".
  [[nodiscard]] base::Result<RealmRemovalRecord> Confirm(std::string_view operation_id,
                                                         std::string_view code) const;
  // One record, read without the lock.
  [[nodiscard]] base::Result<RealmRemovalRecord> Load(std::string_view operation_id) const;
  // One execution step; a step already made is returned unchanged.
  [[nodiscard]] base::Result<RealmRemovalRecord> Advance(std::string_view operation_id,
                                                         std::string_view from,
                                                         std::string_view to) const;

  // The first pending confirmation mail in name order, set to "sending".
  // ErrNotExist when there is none to send.
  [[nodiscard]] base::Result<RealmRemovalMailJob> ClaimPendingMail(base::Duration stale) const;
  // The outcome of a claimed attempt.
  [[nodiscard]] base::Error markMail(std::string_view operation_id, std::string_view attempt_id,
                                     std::string_view reason, bool permanent, bool queued) const;

  [[nodiscard]] base::Time now() const;
  [[nodiscard]] std::string mailPath(std::string_view operation_id) const;
  [[nodiscard]] std::string hash(std::string_view code) const;

 private:
  [[nodiscard]] base::Error complete() const;
  [[nodiscard]] std::string recordPath(std::string_view operation_id) const;
  [[nodiscard]] base::Result<RealmRemovalRecord> load(std::string_view operation_id) const;
};

// 15 random bytes as 24 characters of unpadded base32.
base::Result<std::string> newRealmRemovalOTP(const base::RandomSource& random = base::RandomBytes);

// A removal record from its stored text: decoded leniently (the decoder's
// error), then schema and operation id checked (ErrRealmRemovalRecordInvalid).
base::Result<RealmRemovalRecord> decodeRealmRemovalRecord(std::string_view text,
                                                          std::string_view operation_id);

// A mail job from its stored text, checked as loadMail does.
base::Result<RealmRemovalMailJob> decodeRealmRemovalMail(std::string_view text);

// A mail job read and checked: schema and UUID ids, else
// ErrRealmRemovalMailInvalid; read errors unchanged.
base::Result<RealmRemovalMailJob> loadMail(const std::string& path);

// A stored failure reason: trimmed, CR and LF made blanks, at most 240
// bytes, never empty.
std::string safeMailError(std::string_view text);

// 36 characters without angle brackets, at signs, CR or LF.
base::Result<std::string> parseRealmRemovalMailID(std::string_view message_id);

// One claim step over a removal mail job ("pending", "sending" with
// `attempted_at`) at `at`: a "sending" job abandoned for `stale` is pending
// again, and a pending job whose last attempt is not within `stale` becomes
// "sending" under a fresh attempt. Sets `changed` when the job must be
// written back; true when it was claimed.
template <class Job>
base::Result<bool> claimRemovalMailJob(Job& job, base::Time at, base::Duration stale,
                                       const base::RandomSource& random, bool& changed) {
  if (job.delivery_state == kRemovalMailSending && job.attempted_at &&
      at.sub(*job.attempted_at) >= stale) {
    job.delivery_state = std::string(kRemovalMailPending);
    job.attempt_id.clear();
    job.attempted_at.reset();
    changed = true;
  }
  // A pending job keeps the time of its last failed attempt: other mail
  // goes first until the stale time has passed.
  const bool backing_off = job.attempted_at && at.sub(*job.attempted_at) < stale;
  if (job.delivery_state != kRemovalMailPending || backing_off) return false;
  base::Result<base::Uuid> attempt = base::NewRandomUuid(random ? random : base::RandomBytes);
  if (!attempt) return base::Fail(attempt.error());
  job.delivery_state = std::string(kRemovalMailSending);
  job.attempt_id = attempt->to_string();
  job.attempted_at = at;
  job.last_error.clear();
  changed = true;
  return true;
}

// The claim step over the job stored at `path`, written back when it
// changed; true when it was claimed.
template <class Job>
base::Result<bool> claimRemovalMailFile(const std::string& path, Job& job, base::Time at,
                                        base::Duration stale, const base::RandomSource& random) {
  bool changed = false;
  base::Result<bool> claim = claimRemovalMailJob(job, at, stale, random, changed);
  if (!claim) return claim;
  if (changed) {
    if (base::Error e = atomicJSON(path, job)) return base::Fail(e);
  }
  return claim;
}

// The header block and empty line of a removal mail: sender and recipient
// canonical ("SMTP from: ...", "SMTP recipient: ..."), the Message-ID domain
// trimmed and lower-cased ("invalid mail message_id_domain").
base::Result<std::string> removalMailHeader(std::string_view sender, std::string_view recipient,
                                            std::string_view message_id_domain,
                                            std::string_view message_id, base::Time created_at,
                                            std::string_view subject);

// The confirmation message of a claimed job, lines ended by CR LF.
base::Result<std::string> RenderRealmRemovalMail(std::string_view sender,
                                                 std::string_view message_id_domain,
                                                 const RealmRemovalMailJob& job);

}  // namespace torvex::repoworker
