// The onboarding store handle: invitation tickets, onboarding bundles and
// audit events under one root, shared by short-lived programs.
//
// Layout (made by the installer; the store creates none of it):
//   .toolchain.lock                      the store lock (flock), private file
//   tickets/<sha256 of address>.json     one invitation ticket per address
//   operations/<request id>.json         one onboarding bundle per request
//   operations/.claim-<request id>.json  a ticket being turned into a bundle
//   audit/<20-digit ns>-<id>-<event>.json ticket events
// Every operation takes the lock for its whole read-modify-write; the handle
// itself holds no file, no lock and no mutex, and is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "pkg/onboarding/demo.hpp"
#include "pkg/onboarding/errors.hpp"
#include "pkg/onboarding/invitation.hpp"
#include "pkg/onboarding/options.hpp"
#include "pkg/onboarding/records.hpp"

namespace torvex::onboarding {

// The parts of the store a program may touch (a bit set).
using Area = std::uint8_t;
inline constexpr Area AreaTickets = 1;     // tickets/
inline constexpr Area AreaOperations = 2;  // operations/
inline constexpr Area AreaAudit = 4;       // audit/
inline constexpr Area AreaAll = 7;

// What a program was granted.
struct Access {
  Area Areas = 0;        // 1 to 7
  bool NeedOTP = false;  // handles one-time codes, so needs the pepper
};

// How long demo bundles stay after their realm ended.
inline constexpr base::Duration DemoRecordRetention = std::chrono::hours(24 * 14);

class FilesInternal;

class Files {
 public:
  // Releases nothing; always succeeds.
  base::Error Close() const;

  // Ticket operations (tickets and audit; listing needs tickets only).

  // A new ticket for the canonical form of `email`, valid for `ttl`, joining
  // `realm_id` (empty: a new realm), with a pending invitation mail built
  // from `profile` (its schema and token are replaced). An unexpired or
  // unreadable ticket for the address is ErrTicketExists.
  base::Result<Ticket> CreateInvitationTicket(std::string_view email, base::Duration ttl,
                                              std::string_view realm_id,
                                              const Invitation& profile) const;

  // A fresh token and a fresh pending invitation mail for an unexpired
  // ticket whose mail is neither pending nor being sent.
  base::Error ResendInvitation(std::string_view ticket_id, const Invitation& profile) const;

  // Deletes the ticket; ErrNotFound when there is none with that id.
  base::Error RevokeTicket(std::string_view ticket_id) const;

  // Every ticket, expired ones included, by `created_at` ascending.
  base::Result<std::vector<Ticket>> ListTickets() const;

  // The operation of the bundle whose `operation_id` is `operation_id`
  // (byte for byte); ErrNotFound when none. Needs operations.
  base::Result<Operation> GetOperation(std::string_view operation_id) const;

  // Admissions (every area, opened with the pepper). Each turns one request
  // into an operation awaiting its tunnel, with its code mail pending, or
  // answers a repeated request (same onboarding request id) from the stored
  // operation. ErrTicketUnavailable: no usable ticket; ErrRequestConflict:
  // the id is taken by a request with other parameters.

  // Consumes the ticket filed for the canonical form of `email`. A repeated
  // request is answered whatever address it carries.
  base::Result<TakeReceipt> Take(std::string_view email, std::string_view request_id) const;
  // Consumes the ticket whose invitation token is `token` and records the
  // proposed realm; a token that is not 32 bytes of unpadded base64url or a
  // realm id that is not a UUID is ErrTicketUnavailable, before the lock. A
  // stored operation that an interrupted admission left completed from its
  // ticket alone (no proposed realm, no acceptance event) is this request's:
  // it is answered, and takes the realm while it still awaits its tunnel.
  base::Result<TakeReceipt> TakeInvitation(std::string_view token,
                                           std::string_view proposed_realm_id,
                                           std::string_view request_id) const;
  // A demo operation without a ticket, under the demo quotas; a refusal is
  // an error carrying a DemoRefusal (err.as<DemoRefusal>()).
  base::Result<TakeReceipt> TakeDemo(std::string_view email, std::string_view installation_uid,
                                     std::string_view client_address,
                                     std::string_view request_id,
                                     const DemoAdmission& admission) const;
  // The lookup key of a demo origin value of `kind` ("ip", "uid", "email"):
  // unpadded base64url HMAC-SHA256 under the pepper.
  [[nodiscard]] std::string demoHash(std::string_view kind, std::string_view value) const;

  // Tunnel logins (operations). Every refusal is ErrOTPInvalid,
  // ErrOTPExpired or ErrTunnelGrant, store read errors included; a failed
  // write is returned as it is.

  // The mailed one-time code (opened with the pepper): accepted for an
  // operation awaiting its tunnel, which it authorizes (binding or creating
  // its realm), and again for an authorized one until the deployment's claim
  // forgets it. A wrong code costs an attempt; the last one forgets the code.
  // At or after `expires_at` the operation ends ("expired").
  base::Result<AuthGrant> AuthenticateOTP(std::string_view answer) const;
  // A signed reconnect answer to `challenge` from the key recorded at the
  // deployment's claim, for an unexpired operation that is not yet active;
  // only an audit event is recorded.
  base::Result<AuthGrant> AuthenticateReconnect(std::string_view challenge,
                                                std::string_view answer) const;

  // Deployment steps (operations). Each runs under the lock, checks the
  // state it expects and the deploy request id bound at the claim, and
  // succeeds without writing when it finds its own change already made;
  // any other state or id is ErrTunnelGrant and changes nothing.

  // Binds a client's tunnel session to the one unexpired "tunnel_authorized"
  // operation on `port` ("helper_announced"), or finds the operation this
  // session was bound to before (while unexpired, or "active"). A reconnect
  // key that is not one bare Ed25519 key is refused first; no candidate or
  // more than one is ErrTunnelGrant.
  base::Result<AuthGrant> ClaimAuthorizedHelper(std::uint16_t port,
                                                std::string_view deploy_request_id,
                                                std::string_view helper_host_public_key,
                                                std::string_view reconnect_public_key) const;
  // Records the installation key the helper made ("identity_generated");
  // the texts are stored trimmed, a repeat must give them as stored.
  base::Error CompleteGeneratedIdentity(std::string_view operation_id,
                                        std::string_view deploy_request_id,
                                        std::string_view public_key,
                                        std::string_view fingerprint) const;
  // "identity_generated" to "access_staged".
  base::Error CompleteAccessStaged(std::string_view operation_id,
                                   std::string_view deploy_request_id) const;
  // "access_staged" to "possession_verified".
  base::Error CompletePossessionProof(std::string_view operation_id,
                                      std::string_view deploy_request_id) const;
  // Records the publication at `service_revision` (at least 1): "active",
  // the one-time code forgotten.
  base::Error CompleteActivation(std::string_view operation_id, std::string_view deploy_request_id,
                                 std::int64_t service_revision) const;

  // Mobile pairing (operations and audit, opened with the pepper).

  // A new pairing operation of `realm_id` (a UUID) carrying `repositories`:
  // "awaiting_tunnel", no reverse port, no mail, alive for the mobile
  // pairing life time. The one-time code goes back to the caller only.
  base::Result<std::pair<std::string, TakeReceipt>> CreateMobilePairing(
      std::string_view realm_id, const std::vector<MobileRepositoryGrant>& repositories) const;
  // The device's key push after its tunnel login: the one unexpired
  // "tunnel_authorized" mobile operation whose locator the token carries,
  // and whose code it is, becomes "identity_generated" with the pushed key
  // (commented "torvex:<client id>") and fingerprint. No such operation, or
  // more than one with that locator, is ErrTunnelGrant.
  base::Result<ActivationGrant> ClaimAuthorizedMobilePush(std::string_view token,
                                                          std::string_view public_key,
                                                          std::string_view fingerprint) const;

  // Deletes the demo bundles whose end (`activated_at` + `realm_ttl`, else
  // `expires_at`) lies at least `retention` in the past; returns how many.
  // Needs no particular area. The count is meaningless with an error.
  base::Result<int> PruneDemoRecords(base::Duration realm_ttl, base::Duration retention) const;

  // Maintenance (every area and the pepper): finishes interrupted claims,
  // then expires every operation past its `expires_at` that is not final,
  // each under the store lock in turn.
  base::Error Recover() const;
  // The expiry step alone; the caller holds the store lock.
  base::Error expireOperationsLocked() const;

  // Mail outbox (every area). The "sending" state with its attempt id is
  // the claim; the SMTP dialogue runs between a claim and its one mark,
  // outside the lock.

  // Claims the first deliverable mail, tickets before bundles, each in name
  // order: a "sending" entry claimed at least `stale` ago is taken back, an
  // entry whose record expired is failed (and stays so), a pending entry
  // whose last attempt failed less than `stale` ago waits, so that one
  // recipient's failing relay does not hold back everyone else's mail.
  // ErrNotFound when nothing is deliverable.
  base::Result<MailJob> ClaimPendingMail(base::Duration stale) const;

  // The relay accepted the message of that attempt: the entry is queued and
  // its address and payload wiped. A queued entry stays as it is; any other
  // mismatch is ErrMailAttempt.
  base::Error MarkOutboxQueued(std::string_view message_id, std::string_view attempt_id) const;

  // That attempt failed with `reason` (trimmed, cut to 512 bytes, "mail
  // submission failed" when blank). Temporary: pending again. Permanent:
  // failed with address and payload wiped; a code mail also ends an
  // operation still waiting for its tunnel. Any mismatch is ErrMailAttempt.
  base::Error MarkOutboxFailed(std::string_view message_id, std::string_view attempt_id,
                               std::string_view reason, bool permanent) const;

 private:
  friend class FilesInternal;
  friend base::Result<Files> OpenPrepared(std::string_view root, const Access& access,
                                          const Options& options);
  Files() = default;

  std::string root_;  // absolute, cleaned
  Area areas_ = 0;
  bool need_otp_ = false;
  ClockFunc clock_;
  base::RandomSource random_;
  PortAllocatorFunc port_allocator_;
  std::string pepper_;
  base::Duration operation_ttl_{};
  std::int64_t otp_attempts_ = 0;
  std::uint16_t reverse_port_first_ = 0;
  std::uint16_t reverse_port_last_ = 0;
  base::Duration mobile_pairing_ttl_{};
};

// The activation grant of an operation: its ids, approved policy, deploy
// request id, installation key and fingerprint, and expiry.
ActivationGrant activationGrantOf(const Operation& op);

// Builds the handle without touching the disk. Refusals, in this order:
// "onboarding root must be absolute", "onboarding access must declare valid
// areas", "OTP pepper must contain at least 32 bytes" (with NeedOTP),
// "operation TTL must be positive", "OTP attempts must be positive",
// "invalid reverse port range". Empty clock, random source and allocator
// take the system clock, the system's cryptographic source and the first
// free port; a mobile pairing life time that is not positive becomes 5 min.
base::Result<Files> OpenPrepared(std::string_view root, const Access& access,
                                 const Options& options);

// Checks an existing store without changing it: the root and the
// directories of the granted areas are private directories, and
// `.toolchain.lock` a private regular file. Symbolic links are not followed;
// a missing path gives the file system's error unchanged.
base::Error CheckExisting(std::string_view root, const Access& access);

}  // namespace torvex::onboarding
