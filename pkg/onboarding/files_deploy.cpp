// The steps that carry an authorized tunnel to an active client: the claim
// of the tunnel by the worker, the helper's identity, staging, proof and
// publication.
#include <optional>
#include <string>
#include <utility>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/reconnect.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

namespace {

// States in which a session that has already claimed its tunnel may ask again. The active state is
// included, so the grant can still be fetched after activation.
constexpr std::string_view kResumable[] = {kStateHelperAnnounced, kStateIdentityGenerated,
                                           kStateAccessStaged, kStatePossessionVerified,
                                           kStateActive};

bool Resumable(std::string_view state) {
  for (std::string_view s : kResumable) {
    if (s == state) return true;
  }
  return false;
}

// The one row of a step that leaves a single state.
const Transition* OnlyRow(Step step) {
  // Returns null both when the step has no row and when it has several, so a caller can rely on
  // `from` and `to` being unambiguous. The pointer refers into the table behind transitions(),
  // which has to outlive its use.
  const Transition* found = nullptr;
  for (const Transition& t : transitions()) {
    if (t.step != step) continue;
    if (found != nullptr) return nullptr;
    found = &t;
  }
  return found;
}

// Finds the operation by id under the lock, and runs `change` on its bundle;
// `change` returns whether to write the bundle back.
base::Error ChangeOperation(const FilesInternal& self, std::string_view operation_id,
                            const std::function<base::Result<bool>(Bundle&)>& change) {
  // Checked before the lock is taken, so a caller without the area neither waits nor reads a
  // record.
  if (base::Error err = self.requireAreas(AreaOperations)) return err;
  return self.withLock([&]() -> base::Error {
    base::Result<std::pair<std::string, Bundle>> found = self.findBundleLocked(
        [&](const Bundle& b) { return b.Operation.OperationID == operation_id; });
    if (!found) return found.error();
    // `change` edits a copy in memory. When it fails or returns false the file stays as it was,
    // even if fields were already altered, so callbacks need not undo anything.
    base::Result<bool> write = change(found->second);
    if (!write) return write.error();
    if (!*write) return {};
    return atomicWriteJSON(found->first, found->second);
  });
}

}  // namespace

AuthGrant grantOf(const Operation& op) {
  return AuthGrant{.OperationID = op.OperationID,
                   .ClientID = op.ClientID,
                   .ApprovedPolicy = op.ApprovedPolicy,
                   .AssignedReversePort = op.AssignedReversePort,
                   .ExpiresAt = op.ExpiresAt};
}

base::Result<AuthGrant> Files::ClaimAuthorizedHelper(std::uint16_t port,
                                                     std::string_view deploy_request_id,
                                                     std::string_view helper_host_public_key,
                                                     std::string_view reconnect_public_key) const {
  // Scans the bundles under the lock for the one operation this session may use on the port. A
  // fresh operation is bound to the session and written; one already bound to it just yields its
  // grant again, so a worker can repeat the call after losing the answer.
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaOperations)) return base::Fail(err);
  // Comes before the check for empty values, so an empty reconnect key is reported as a malformed
  // key and not as ErrTunnelGrant.
  if (base::Error err = validateBareEd25519PublicKey(reconnect_public_key)) return base::Fail(err);
  const std::string_view helper_key = base::TrimSpace(helper_host_public_key);
  // Both trimmed views point into the caller's arguments. Comparing and storing use them, so a
  // trailing newline does not stop a later resume.
  const std::string_view reconnect_key = base::TrimSpace(reconnect_public_key);
  if (port == 0 || helper_key.empty() || reconnect_key.empty()) return base::Fail(ErrTunnelGrant);
  // Parsed only to check the form. The text is stored and compared as given, so a resume has to
  // repeat the same letter case.
  if (!base::ParseUuid(deploy_request_id)) {
    return base::Fail(base::Error::New("deploy_request_id must be a UUID"));
  }

  AuthGrant grant;
  base::Error err = self.withLock([&]() -> base::Error {
    const std::string operations = self.dir(kOperationsDir);
    base::Result<std::vector<std::string>> names = listJSONNames(operations);
    if (!names) return names.error();
    // One reading serves the whole scan and the transition, so each record is judged at the same
    // instant.
    const base::Time now = self.now();
    std::optional<std::pair<std::string, Bundle>> candidate;
    bool fresh = false;
    for (const std::string& name : *names) {
      if (name.starts_with(kClaimPrefix)) continue;
      std::string path = operations + "/" + name;
      base::Result<Bundle> bundle = self.readBundlePathLocked(path);
      // An unreadable bundle ends the claim, since it might be a second match for this port.
      if (!bundle) return bundle.error();
      const Operation& op = bundle->Operation;
      if (op.AssignedReversePort != port) continue;
      // All three values must match what the fresh claim stored; a different deploy request or key
      // is treated as another session.
      const bool resumes = Resumable(op.State) && op.DeployRequestID == deploy_request_id &&
                           op.HelperHostPublicKey == helper_key &&
                           op.ReconnectPublicKey == reconnect_key;
      // The bound is strict: at the very moment of ExpiresAt the operation is no longer fresh.
      const bool is_fresh = op.State == kStateTunnelAuthorized && now < op.ExpiresAt;
      // Expiry ends a resume as well, except for an active operation, whose ExpiresAt no longer
      // matters.
      if (!is_fresh && !(resumes && (op.State == kStateActive || now < op.ExpiresAt))) continue;
      // Two matches on one port leave open which operation the tunnel belongs to, so neither gets
      // the grant.
      if (candidate) return ErrTunnelGrant;
      // `op` refers into the bundle moved here, so is_fresh has to be worked out beforehand.
      candidate.emplace(std::move(path), *std::move(bundle));
      fresh = is_fresh;
    }
    if (!candidate) return ErrTunnelGrant;
    Bundle& bundle = candidate->second;
    if (fresh) {
      Operation& op = bundle.Operation;
      if (op.ClientID.empty()) {
        base::Result<std::string> id = randomUUID(self.random());
        if (!id) return id.error();
        op.ClientID = *id;
      }
      if (!advance(bundle, Step::kHelperAnnounced, now)) return ErrTunnelGrant;
      op.DeployRequestID = deploy_request_id;
      op.HelperHostPublicKey = helper_key;
      op.ReconnectPublicKey = reconnect_key;
      // The grant is filled in only after this write succeeds, so no session gets a grant whose
      // binding was not stored.
      if (base::Error write = atomicWriteJSON(candidate->first, bundle)) return write;
    }
    grant = grantOf(bundle.Operation);
    return {};
  });
  if (err) return base::Fail(err);
  return grant;
}

base::Error Files::CompleteGeneratedIdentity(std::string_view operation_id,
                                             std::string_view deploy_request_id,
                                             std::string_view public_key,
                                             std::string_view fingerprint) const {
  const FilesInternal self(*this);
  return ChangeOperation(self, operation_id, [&](Bundle& bundle) -> base::Result<bool> {
    Operation& op = bundle.Operation;
    // A repeat with the same values succeeds without a write. The arguments are compared untrimmed
    // with the trimmed stored text, so a repeat has to send the stored form.
    if (op.State == kStateIdentityGenerated && op.DeployRequestID == deploy_request_id &&
        op.InstallationPublicKey == public_key && op.InstallationFingerprint == fingerprint) {
      return false;
    }
    const std::string_view key = base::TrimSpace(public_key);
    const std::string_view print = base::TrimSpace(fingerprint);
    if (op.State != kStateHelperAnnounced || op.DeployRequestID != deploy_request_id ||
        key.empty() || print.empty()) {
      return base::Fail(ErrTunnelGrant);
    }
    // Lets the events that advance() appends be counted: going from 1 to 3 means two were added,
    // and only then is the last one stamped again.
    const std::size_t first_event = bundle.Audit.size();
    if (!advance(bundle, Step::kIdentityGenerated, self.now())) return base::Fail(ErrTunnelGrant);
    // Each of the two facts at its own reading of the clock.
    if (bundle.Audit.size() == first_event + 2) bundle.Audit.back().At = self.now();
    op.InstallationPublicKey = key;
    op.InstallationFingerprint = print;
    return true;
  });
}

base::Error FilesInternal::advanceActivation(std::string_view operation_id,
                                             std::string_view deploy_request_id, Step step) const {
  const Transition* row = OnlyRow(step);
  if (row == nullptr) return base::Error::New("onboarding step has no single transition");
  return ChangeOperation(*this, operation_id, [&](Bundle& bundle) -> base::Result<bool> {
    const Operation& op = bundle.Operation;
    // Checked before the state, so another deploy request is refused even when the step is already
    // done.
    if (op.DeployRequestID != deploy_request_id) return base::Fail(ErrTunnelGrant);
    // The target state counts as done and nothing is written. A state further on is not accepted
    // as done and ends in ErrTunnelGrant.
    if (op.State == row->to) return false;
    if (op.State != row->from || !advance(bundle, step, now())) return base::Fail(ErrTunnelGrant);
    return true;
  });
}

base::Error Files::CompleteAccessStaged(std::string_view operation_id,
                                        std::string_view deploy_request_id) const {
  return FilesInternal(*this).advanceActivation(operation_id, deploy_request_id,
                                                Step::kAccessStaged);
}

base::Error Files::CompletePossessionProof(std::string_view operation_id,
                                           std::string_view deploy_request_id) const {
  return FilesInternal(*this).advanceActivation(operation_id, deploy_request_id,
                                                Step::kPossessionVerified);
}

base::Error Files::CompleteActivation(std::string_view operation_id,
                                      std::string_view deploy_request_id,
                                      std::int64_t service_revision) const {
  // Judged before the area and the record, so a bad revision gives this error whatever the store
  // holds.
  if (service_revision < 1) return base::Error::New("service revision must be positive");
  const FilesInternal self(*this);
  return ChangeOperation(self, operation_id, [&](Bundle& bundle) -> base::Result<bool> {
    Operation& op = bundle.Operation;
    // A repeat must name the same revision: after 7, another 7 succeeds without a write, while 8
    // is refused.
    if (op.State == kStateActive && op.DeployRequestID == deploy_request_id &&
        op.ServiceRevision == service_revision) {
      return false;
    }
    if (op.State != kStatePossessionVerified || op.DeployRequestID != deploy_request_id) {
      return base::Fail(ErrTunnelGrant);
    }
    // The transition and ActivatedAt share this reading, so the two cannot drift apart.
    const base::Time now = self.now();
    if (!advance(bundle, Step::kActivated, now)) return base::Fail(ErrTunnelGrant);
    op.ServiceRevision = service_revision;
    op.ActivatedAt = now;
    return true;
  });
}

}  // namespace torvex::onboarding
