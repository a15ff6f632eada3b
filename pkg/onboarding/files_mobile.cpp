/*
 * Creates mobile pairing operations and later lets a device claim one with the code that creation
 * returned. Creation writes a new bundle that holds the code's hash and locator but not the code.
 * Another step must then bring the operation to the tunnel-authorized state, since a claim
 * considers no operation in another state. The claim selects by locator, checks the hash, stores
 * the device's key and returns a grant copied from the updated operation. Both calls check access,
 * pepper and input before they take the store lock, and do their file work under it.
 */
#include <optional>

#include "base/hmac.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/reconnect.hpp"

namespace torvex::onboarding {
namespace {

// Both creating and claiming refuse to hash a code with a shorter pepper than this.
constexpr std::size_t kMinPepperBytes = 32;


}  // namespace

// Copies only what the device side gets. The OTP hash, the locator and the attempt count stay
// behind in the operation.
ActivationGrant activationGrantOf(const Operation& op) {
  ActivationGrant g;
  g.OperationID = op.OperationID;
  g.ClientID = op.ClientID;
  g.RealmID = op.ApprovedPolicy.RealmID;
  g.Kind = op.ApprovedPolicy.Kind;
  g.Repositories = op.ApprovedPolicy.Repositories;
  g.DeployRequestID = op.DeployRequestID;
  g.InstallationPublicKey = op.InstallationPublicKey;
  g.InstallationFingerprint = op.InstallationFingerprint;
  g.ExpiresAt = op.ExpiresAt;
  return g;
}

base::Result<std::pair<std::string, TakeReceipt>> Files::CreateMobilePairing(
    std::string_view realm_id, const std::vector<MobileRepositoryGrant>& repositories) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaOperations | AreaAudit)) return base::Fail(err);
  if (!self.needOTP() || self.pepper().size() < kMinPepperBytes) {
    return base::Fail(base::Error::New("onboarding repository access does not include OTP secret"));
  }
  if (!base::ParseUuid(realm_id)) return base::Fail(base::Error::New("realm_id must be a UUID"));
  // The identifiers and the code are drawn before the lock is taken, so a failing random source
  // ends the call with nothing written.
  base::Result<std::string> request_id = randomUUID(self.random());
  if (!request_id) return base::Fail(request_id.error());
  base::Result<std::string> operation_id = randomUUID(self.random());
  if (!operation_id) return base::Fail(operation_id.error());
  base::Result<std::string> client_id = randomUUID(self.random());
  if (!client_id) return base::Fail(client_id.error());
  base::Result<OTPCode> otp = generateOTP(self.random());
  if (!otp) return base::Fail(otp.error());

  TakeReceipt receipt;
  base::Error err = self.withLock([&]() -> base::Error {
    const base::Time now = self.now();
    Bundle bundle;
    bundle.Schema = kBundleSchema;
    Operation& op = bundle.Operation;
    op.Schema = kOperationSchema;
    op.OperationID = *operation_id;
    op.ClientID = *client_id;
    op.OnboardingRequestID = *request_id;
    // The same hashOTP runs over the presented code in the claim, so both sides must use the same
    // pepper to match.
    op.OTPHash = self.hashOTP(otp->Code);
    op.OTPLocator = otp->Locator;
    op.ApprovedPolicy.RealmID = std::string(realm_id);
    op.ApprovedPolicy.Kind = std::string(kKindMobile);
    op.ApprovedPolicy.Repositories = repositories;
    op.AssignedReversePort = 0;
    op.AttemptsLeft = self.otpAttempts();
    op.CreatedAt = now;
    op.ExpiresAt = now.add(self.mobilePairingTTL());
    // The life cycle step sets the state, so the operation's fields are filled in first and the
    // bundle is written only if the step is accepted.
    if (!advance(bundle, Step::kMobilePairingCreated, now)) {
      return base::Error::New("mobile pairing refused by the operation life cycle");
    }
    if (base::Error write = self.writeNewBundleLocked(*request_id, bundle)) return write;
    receipt = receiptOf(bundle);
    return {};
  });
  if (err) return base::Fail(err);
  // The caller must keep the code from here, because the stored bundle has only its hash and
  // locator.
  return std::pair{otp->Code, receipt};
}

base::Result<ActivationGrant> Files::ClaimAuthorizedMobilePush(std::string_view token,
                                                               std::string_view public_key,
                                                               std::string_view fingerprint) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaOperations)) return base::Fail(err);
  base::Result<OTPCode> code = parseOTP(token);
  if (!code) return base::Fail(ErrOTPInvalid);
  const std::string_view key = base::TrimSpace(public_key);
  const std::string_view print = base::TrimSpace(fingerprint);
  // A blank fingerprint gets the same error as a missing grant, while a malformed key reports its
  // own.
  if (print.empty()) return base::Fail(ErrTunnelGrant);
  if (base::Error err = validateBareEd25519PublicKey(key)) return base::Fail(err);
  // The locator selects; the code itself must match too, or any tunnel
  // login could push a key into another pairing's realm.
  if (!self.needOTP() || self.pepper().size() < kMinPepperBytes) {
    return base::Fail(base::Error::New("onboarding repository access does not include OTP secret"));
  }
  const std::string presented_hash = self.hashOTP(code->Code);

  ActivationGrant grant;
  base::Error err = self.withLock([&]() -> base::Error {
    const std::string operations = self.dir(kOperationsDir);
    base::Result<std::vector<std::string>> names = listJSONNames(operations);
    if (!names) return names.error();
    const base::Time now = self.now();
    std::optional<std::pair<std::string, Bundle>> candidate;
    for (const std::string& name : *names) {
      // Claim files share this directory but are not bundles, so they are skipped by name before
      // any parsing.
      if (name.starts_with(kClaimPrefix)) continue;
      std::string path = operations + "/" + name;
      base::Result<Bundle> bundle = self.readBundlePathLocked(path);
      if (!bundle) return bundle.error();
      const Operation& op = bundle->Operation;
      // An operation whose expiry equals the current time is already expired, because now must be
      // strictly earlier.
      if (op.State != kStateTunnelAuthorized || !(now < op.ExpiresAt) ||
          op.OTPLocator != code->Locator || op.ApprovedPolicy.Kind != kKindMobile) {
        continue;
      }
      // Two live operations with one locator leave no way to tell which is meant, so neither is
      // claimed. The scan therefore runs through the whole directory instead of stopping at the
      // first match.
      if (candidate) return ErrTunnelGrant;
      candidate.emplace(std::move(path), *std::move(bundle));
    }
    if (!candidate) return ErrTunnelGrant;
    Bundle& bundle = candidate->second;
    Operation& op = bundle.Operation;
    // An empty stored hash is refused before comparing, and the comparison takes constant time so
    // that its duration does not tell how much of the hash matched.
    if (op.OTPHash.empty() || !base::ConstantTimeEqual(presented_hash, op.OTPHash)) {
      return ErrTunnelGrant;
    }
    // An identifier that is already set is kept; a new one is drawn only when there is none.
    if (op.DeployRequestID.empty()) {
      base::Result<std::string> id = randomUUID(self.random());
      if (!id) return id.error();
      op.DeployRequestID = *id;
    }
    // Every change up to the write is made to a bundle in memory, so a refused step leaves the
    // stored file as it was.
    if (!advance(bundle, Step::kMobileKeyPushed, now)) return ErrTunnelGrant;
    op.InstallationPublicKey = std::string(key) + " torvex:" + op.ClientID;
    op.InstallationFingerprint = std::string(print);
    if (base::Error write = atomicWriteJSON(candidate->first, bundle)) return write;
    // The grant is filled in only after the write succeeds, so the caller never gets one for a
    // state that was not stored.
    grant = activationGrantOf(op);
    return {};
  });
  if (err) return base::Fail(err);
  return grant;
}

}  // namespace torvex::onboarding
