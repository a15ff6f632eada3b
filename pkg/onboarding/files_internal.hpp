// The store's own helpers, for the package's source files only: the lock,
// the area check, strict record reading, atomic writing, the record scans
// and the pieces every admission, login and worker step is built from.
// Functions named ...Locked expect the caller to hold the store lock
// (withLock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/records.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

inline constexpr base::Duration defaultMobilePairingTTL = std::chrono::seconds(300);

inline constexpr std::string_view kLockFile = ".toolchain.lock";
inline constexpr std::string_view kTicketsDir = "tickets";
inline constexpr std::string_view kOperationsDir = "operations";
inline constexpr std::string_view kAuditDir = "audit";
inline constexpr std::string_view kTempPrefix = ".write-";
inline constexpr std::string_view kClaimPrefix = ".claim-";
inline constexpr std::string_view kJSONSuffix = ".json";

inline constexpr std::string_view kActorAdmin = "torvex-admin";
inline constexpr std::string_view kActorOnboard = "torvex-onboard";
inline constexpr std::string_view kActorMail = "torvex-mail";

// Examines `path` without following a final symbolic link: it must be a
// directory ("onboarding directory %s must be a directory") that passes
// privatefile::Verify ("onboarding directory %s must be private: %w"). A
// missing path is the system's error unchanged.
base::Error requirePrivateDirectory(const std::string& path);
// The same for a regular file ("onboarding file %s must be ...").
base::Error requirePrivateFile(const std::string& path);

// "decode onboarding record: %w" around `cause`.
base::Error decodeError(const base::Error& cause);
// The one JSON value of `data` with only white space around it, and its
// `schema` member.
base::Result<std::string> recordSchema(std::string_view data);
// The whole of a private record file: a regular file without group or other
// permission bits ("private record %s has unsafe type or permissions"),
// examined without following a symbolic link; the owner is not tested. A
// failure to examine it (a missing file included) is returned unchanged.
base::Result<std::string> readPrivateRecord(const std::string& path);

// Decodes `data` into `out` if its `schema` is `schema`: "unsupported
// onboarding schema %q" for another; every member, nested ones included,
// must be declared by the record type.
template <class T>
base::Error decodeStrict(std::string_view data, std::string_view schema, T& out) {
  base::Result<std::string> found = recordSchema(data);
  if (!found) return decodeError(found.error());
  if (*found != schema)
    return base::Errorf("unsupported onboarding schema {}", base::quote(*found));
  if (base::Error err = base::json::Decode(data, out, base::json::Mode::kStrict)) {
    return decodeError(err);
  }
  return {};
}

// readPrivateRecord, then decodeStrict.
template <class T>
base::Error readStrictJSON(const std::string& path, std::string_view schema, T& out) {
  base::Result<std::string> data = readPrivateRecord(path);
  if (!data) return data.error();
  return decodeStrict(*data, schema, out);
}

// Replaces `path` with `json` through a ".write-" temporary file in the same
// directory (mode 0600, fsync, rename, directory fsync). The directory must
// exist.
base::Error atomicWriteBytes(const std::string& path, std::string_view json);

// The record as two-space indented JSON ("<", ">" and "&" escaped) plus a
// line feed, written with atomicWriteBytes.
template <class T>
base::Error atomicWriteJSON(const std::string& path, const T& value) {
  base::Result<std::string> json = base::json::EncodeIndented(value);
  if (!json) return json.error();
  json->push_back('\n');
  return atomicWriteBytes(path, *json);
}

// fsync of a directory; a close error is ignored.
base::Error syncDirectory(const std::string& dir);

// A random (version 4) UUID in canonical text; the source's error unchanged.
base::Result<std::string> randomUUID(const base::RandomSource& random);

// Names of the `*.json` entries of `dir`, in ascending byte order.
base::Result<std::vector<std::string>> listJSONNames(const std::string& dir);

// An onboarding one-time code: 15 random bytes as base32 of bytes 0..4,
// "-", base32 of bytes 5..14. The locator is the first group.
struct OTPCode {
  std::string Code;
  std::string Locator;
};
base::Result<OTPCode> generateOTP(const base::RandomSource& random);

// A presented code trimmed and upper-cased; it must be two groups of 8 and
// 16 unpadded base32 characters joined by "-", else ErrOTPInvalid.
base::Result<OTPCode> parseOTP(std::string_view presented);

// The first port of [first, last] that is not taken, or ErrNoReversePort.
base::Result<std::uint16_t> firstFreePort(std::uint16_t first, std::uint16_t last,
                                          const std::function<bool(std::uint16_t)>& taken);

// Whole minutes of `wait`, a part of a minute counting as one; 0 for a wait
// that is not positive.
std::int64_t minutesRoundedUp(base::Duration wait);

// The demo quota check over every demo bundle at `now` for a request of
// `origin`: a DemoRefusal error, another failure, or none to admit.
base::Error demoAdmitLocked(const FilesInternal& self, const DemoAdmission& admission,
                            base::Time now, const DemoOrigin& origin);

// The receipt of a stored or new operation.
TakeReceipt receiptOf(const Bundle& bundle);
// The grant of a tunnel login or claim for the operation.
AuthGrant grantOf(const Operation& op);

// The handle's settings and the operations every part of the store shares.
class FilesInternal {
 public:
  explicit FilesInternal(const Files& files) : f_(files) {}

  [[nodiscard]] const std::string& root() const { return f_.root_; }
  [[nodiscard]] std::string dir(std::string_view name) const;
  [[nodiscard]] bool needOTP() const { return f_.need_otp_; }
  [[nodiscard]] const std::string& pepper() const { return f_.pepper_; }
  [[nodiscard]] const base::RandomSource& random() const { return f_.random_; }
  [[nodiscard]] base::Duration operationTTL() const { return f_.operation_ttl_; }
  [[nodiscard]] std::int64_t otpAttempts() const { return f_.otp_attempts_; }
  [[nodiscard]] base::Duration mobilePairingTTL() const { return f_.mobile_pairing_ttl_; }
  // The current time from the handle's clock.
  [[nodiscard]] base::Time now() const { return f_.clock_(); }

  // "onboarding repository access does not include required areas %#x"
  // unless every bit of `mask` was granted.
  [[nodiscard]] base::Error requireAreas(Area mask) const;

  // Runs `action` under the exclusive flock of `.toolchain.lock`, which must
  // exist; returns the open, lock or action error.
  [[nodiscard]] base::Error withLock(const std::function<base::Error()>& action) const;

  // `tickets/<sha256 hex of the canonical address>.json`.
  [[nodiscard]] std::string ticketPath(std::string_view canonical_address) const;
  // `operations/<request id>.json` and its claim file.
  [[nodiscard]] std::string bundlePath(std::string_view request_id) const;
  [[nodiscard]] std::string claimPath(std::string_view request_id) const;

  // A ticket read strictly; every error, a missing file included, unchanged.
  [[nodiscard]] base::Result<Ticket> readTicketPathLocked(const std::string& path) const;
  // Every ticket by path; the first unreadable one fails the whole read.
  [[nodiscard]] base::Result<std::map<std::string, Ticket>> readTicketsLocked() const;
  // A bundle read strictly as version 4, else 3, else 2, relabelled as
  // version 4 in memory; a missing file is ErrNotFound.
  [[nodiscard]] base::Result<Bundle> readBundlePathLocked(const std::string& path) const;
  // Every bundle (claims skipped) in name order; the first failure ends it.
  [[nodiscard]] base::Result<std::vector<Bundle>> readBundlesLocked() const;
  // `visit` on every bundle (claims skipped) in name order, with its path;
  // its error ends the walk, as does a bundle that cannot be read, unless it
  // vanished meanwhile and `skip_missing`.
  [[nodiscard]] base::Error eachBundleLocked(
      const std::function<base::Error(const std::string& path, Bundle& bundle)>& visit,
      bool skip_missing) const;
  // The first bundle in name order that `match` accepts, with its path;
  // ErrNotFound when none does.
  [[nodiscard]] base::Result<std::pair<std::string, Bundle>> findBundleLocked(
      const std::function<bool(const Bundle&)>& match) const;
  // Writes a ticket event as its own file in audit/.
  [[nodiscard]] base::Error writeAuditLocked(AuditEvent event) const;

  // The ticket whose invitation mail has `message_id`, with its path.
  [[nodiscard]] base::Result<std::pair<std::string, Ticket>> findInvitationTicketLocked(
      std::string_view message_id) const;
  // Whether the address of the ticket at `path` is taken at `now`: a valid
  // ticket, or one that cannot be read.
  [[nodiscard]] base::Result<bool> ticketAddressTakenLocked(const std::string& path,
                                                            base::Time now) const;

  // A new bundle (not written) for `request_id` from `ticket`: new ids, a
  // new code, a reverse port, state "awaiting_tunnel", the code mail pending.
  [[nodiscard]] base::Result<Bundle> bundleFromTicketLocked(std::string_view request_id,
                                                            base::Time now,
                                                            const Ticket& ticket) const;
  // The claim of `ticket`, read from `ticket_path`, for `request_id`: the
  // ticket file moves into the request's claim file, becomes a bundle there
  // (`finish`, when given, adds what the kind of admission adds) and then
  // the request's bundle file. A failure to build the bundle moves the
  // ticket back; a crash later leaves a claim that recoverClaimsLocked
  // completes.
  [[nodiscard]] base::Result<Bundle> claimTicketLocked(
      const std::string& ticket_path, const Ticket& ticket, std::string_view request_id,
      base::Time now, const std::function<base::Error(Bundle&)>& finish) const;
  // Removes leftover temporary files and completes interrupted claims.
  [[nodiscard]] base::Error recoverClaimsLocked() const;
  // A reverse port no live operation holds at `now`.
  [[nodiscard]] base::Result<std::uint16_t> allocatePortLocked(base::Time now) const;

  // Moves the operation `operation_id` by `step` (a step with one row in
  // the state table) for `deploy_request_id`; done already when it is in
  // the row's target state for that id.
  [[nodiscard]] base::Error advanceActivation(std::string_view operation_id,
                                              std::string_view deploy_request_id,
                                              Step step) const;

  // What every admission needs of the handle: all three areas and a pepper
  // of at least 32 bytes.
  [[nodiscard]] base::Error requireAdmission() const;
  // A new operation's bundle written straight to `operations/<request
  // id>.json`, durably.
  [[nodiscard]] base::Error writeNewBundleLocked(std::string_view request_id,
                                                 const Bundle& bundle) const;

  // Unpadded base64url HMAC-SHA256 of the code under the pepper.
  [[nodiscard]] std::string hashOTP(std::string_view code) const;

 private:
  const Files& f_;
};

}  // namespace torvex::onboarding
