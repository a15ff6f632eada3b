// Tunnel logins: the mailed one-time code and the signed reconnect answer.
#include <string>
#include <utility>

#include "base/ed25519.hpp"
#include "base/hmac.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/reconnect.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding {

namespace {

// Shortest HMAC key accepted for codes: a pepper of 31 bytes is refused in the same words as a
// handle opened without the OTP secret.
constexpr std::size_t kMinPepperBytes = 32;

// The bundle `match` finds; a search that fails for any reason is `refusal`,
// so that a login never tells a read error from a wrong answer.
base::Result<std::pair<std::string, Bundle>> FindOr(const FilesInternal& self,
                                                    const std::function<bool(const Bundle&)>& match,
                                                    const base::Error& refusal) {
  base::Result<std::pair<std::string, Bundle>> found = self.findBundleLocked(match);
  if (!found) return base::Fail(refusal);
  return found;
}

// The code matched: first acceptance binds or creates the realm; a repeat
// before the deployment's claim only records itself.
base::Error AcceptCode(const FilesInternal& self, Bundle& bundle, base::Time now) {
  Operation& op = bundle.Operation;
  if (op.State == kStateTunnelAuthorized) {
    return advance(bundle, Step::kOTPReaccepted, now) ? base::Error{} : ErrOTPInvalid;
  }
  // A realm named by the policy is bound; an empty one is replaced by a random UUID. The step
  // chosen here decides whether the audit trail shows "realm_bound" or "realm_created".
  Step step = Step::kRealmBound;
  std::string realm = op.ApprovedPolicy.RealmID;
  if (realm.empty()) {
    base::Result<std::string> id = randomUUID(self.random());
    if (!id) return id.error();
    realm = *std::move(id);
    step = Step::kRealmCreated;
  }
  // A realm taken from the policy is checked too: "realm", say, is refused although the code was
  // right, and the caller then writes nothing.
  if (!base::ParseUuid(realm)) return ErrOTPInvalid;
  op.ApprovedPolicy.RealmID = std::move(realm);
  return advance(bundle, step, now) ? base::Error{} : ErrOTPInvalid;
}

}  // namespace

// Handle and code shape are checked before the lock is taken. Under it the locator finds the
// bundle, then state, expiry and hash are tested in that order. Expiry, acceptance and a wrong
// code are stored before the answer is given; a failed write returns its own error.
base::Result<AuthGrant> Files::AuthenticateOTP(std::string_view answer) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaOperations)) return base::Fail(err);
  if (!self.needOTP() || self.pepper().size() < kMinPepperBytes) {
    return base::Fail(base::Error::New("onboarding repository access does not include OTP secret"));
  }
  base::Result<OTPCode> code = parseOTP(answer);
  if (!code) return base::Fail(ErrOTPInvalid);

  AuthGrant grant;
  base::Error err = self.withLock([&]() -> base::Error {
    base::Result<std::pair<std::string, Bundle>> found = FindOr(
        self, [&](const Bundle& b) { return b.Operation.OTPLocator == code->Locator; },
        ErrOTPInvalid);
    if (!found) return found.error();
    auto& [path, bundle] = *found;
    Operation& op = bundle.Operation;
    // Without a stored hash there is no code left to guess at.
    if ((op.State != kStateAwaitingTunnel && op.State != kStateTunnelAuthorized) ||
        op.OTPHash.empty()) {
      return ErrOTPInvalid;
    }
    const base::Time now = self.now();
    // The instant of expiry already counts as expired. This comes before the hash comparison, so a
    // right code presented too late also ends the operation.
    if (!(now < op.ExpiresAt)) {
      if (!advance(bundle, Step::kOTPExpired, now)) return ErrOTPInvalid;
      if (base::Error write = atomicWriteJSON(path, bundle)) return write;
      return ErrOTPExpired;
    }
    if (base::ConstantTimeEqual(self.hashOTP(code->Code), op.OTPHash)) {
      // Acceptance works on a copy, which is written once the realm and the state step have both
      // succeeded.
      Bundle accepted = bundle;
      if (base::Error refused = AcceptCode(self, accepted, now)) return refused;
      if (base::Error write = atomicWriteJSON(path, accepted)) return write;
      // Filled after the write, so that no grant is returned for an acceptance that failed to
      // reach the disk.
      grant = grantOf(accepted.Operation);
      return {};
    }
    // The count after this attempt picks the step: 3 left gives 2 and a rejection, 1 left gives 0
    // and exhaustion.
    const Step step = op.AttemptsLeft - 1 <= 0 ? Step::kOTPExhausted : Step::kOTPRejected;
    if (!advance(bundle, step, now)) return ErrOTPInvalid;
    if (base::Error write = atomicWriteJSON(path, bundle)) return write;
    return ErrOTPInvalid;
  });
  if (err) return base::Fail(err);
  return grant;
}

// Needs neither the pepper nor OTP access: the answer names the operation by its deploy request id
// and proves the key by a signature. A refusal writes nothing, so unlike a wrong code it costs no
// attempt.
base::Result<AuthGrant> Files::AuthenticateReconnect(std::string_view challenge,
                                                     std::string_view answer) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaOperations)) return base::Fail(err);
  base::Result<ReconnectNonce> nonce = ParseReconnectChallenge(challenge);
  if (!nonce) return base::Fail(ErrTunnelGrant);
  base::Result<ReconnectResponse> response = decodeReconnectResponse(answer);
  if (!response) return base::Fail(ErrTunnelGrant);

  AuthGrant grant;
  base::Error err = self.withLock([&]() -> base::Error {
    base::Result<std::pair<std::string, Bundle>> found = FindOr(
        self,
        [&](const Bundle& b) { return b.Operation.DeployRequestID == response->DeployRequestID; },
        ErrTunnelGrant);
    if (!found) return found.error();
    auto& [path, bundle] = *found;
    const Operation& op = bundle.Operation;
    const base::Time now = self.now();
    // The state table decides which states may reconnect. An expired operation is refused here
    // but, unlike in the code login, not moved to the expired state.
    if (find_transition(Step::kReconnectAuthorized, op.State) == nullptr || !(now < op.ExpiresAt)) {
      return ErrTunnelGrant;
    }
    // The stored key must be bare: one followed by a comment such as "me@host" is refused.
    if (validateBareEd25519PublicKey(op.ReconnectPublicKey)) return ErrTunnelGrant;
    base::Result<sshkey::AuthorizedKey> entry =
        sshkey::ParseSingleEd25519Key(op.ReconnectPublicKey);
    if (!entry) return ErrTunnelGrant;
    base::Result<base::Ed25519PublicKey> key = sshkey::ParseEd25519KeyBlob(entry->key_blob);
    if (!key) return ErrTunnelGrant;
    // The signed message covers nonce and id together, so an answer made for another challenge
    // does not verify.
    const std::string message = reconnectSignedMessage(*nonce, response->DeployRequestID);
    if (!base::Ed25519Verify(*key, message, response->Signature)) return ErrTunnelGrant;
    if (!advance(bundle, Step::kReconnectAuthorized, now)) return ErrTunnelGrant;
    if (base::Error write = atomicWriteJSON(path, bundle)) {
      return base::Wrapf(write, "persist reconnect authorization: {}");
    }
    grant = grantOf(bundle.Operation);
    return {};
  });
  if (err) return base::Fail(err);
  return grant;
}

}  // namespace torvex::onboarding
