/*
 * Runs one deployment as a chain of blocks, each guarded by the operation's recorded state. The
 * session is read and the configuration checked before the store claims a grant; the claimed
 * operation then seeds a RunState. A block does its outside work first, records the result in the
 * store, and then moves run.state on, which opens the next block in the same run. A later run
 * enters the chain at whatever state the store holds. Failures go to the error stream with a
 * sysexits status, and the output stream gets its one record at the very end.
 */
#include "internal/servertool/worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/time.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/deploy/helper.hpp"
#include "pkg/deploy/session.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kDeployUsage = "usage: torvex-worker deploy < tunnel-session.json\n";
constexpr auto kRunSpan = std::chrono::seconds(30);

// The match is exact and case-sensitive: an empty list, a second word or "Deploy" is refused.
bool DeployArgs(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "deploy";
}

// Returns the status it was given, so a caller can report and leave in one return statement.
int Fail(std::ostream& err, std::string_view label, const base::Error& error, int status) {
  talk::WriteDiagnostic(err, label, error);
  return status;
}

// For refusals that have a fixed text and no base::Error behind them.
int Message(std::ostream& err, std::string_view message, int status) {
  err << message << '\n';
  err.flush();
  return status;
}

// What one run knows of its operation; moved forward as its steps complete.
struct RunState {
  // Selects the next block to enter; it must change only after the store has accepted the same
  // step.
  std::string state;
  // Key and fingerprint change together, and must pass validatePublicIdentity before the
  // activation grant is built from them.
  std::string public_key;
  std::string fingerprint;
  // Zero until a publication is known; the final check wants at least 1.
  std::int64_t revision = 0;
};

// A context that ends at the wall-clock instant `at`.
std::pair<base::Context, base::CancelFunc> UntilWallClock(base::Time at) {
  // The remaining time is measured on the wall clock and added to the steady clock, so a later
  // clock change does not move the deadline. An instant 10 s ahead gives steady now + 10 s; one 5
  // s in the past is raised to zero and gives a context that is already over.
  const base::Duration left = at.sub(base::Clock::SystemNow());
  return base::WithDeadline(base::Background(), std::chrono::steady_clock::now() +
                                                    std::max(left, base::Duration::zero()));
}

}  // namespace

bool workerKeypairMatches(std::string_view public_key, const sshkey::PrivateKey* signer) {
  base::Result<sshkey::ParsedAuthorizedKey> parsed = sshkey::ParseAuthorizedKey(public_key);
  // A missing signer counts as a mismatch, so callers may pass null and need no check of their
  // own.
  if (!parsed || signer == nullptr) return false;
  return parsed->key.key_type == sshkey::kEd25519KeyType &&
         parsed->key.key_blob == sshkey::Ed25519KeyBlob(signer->key.public_key());
}

// Serves both a fresh helper answer and the identity a resumed run reads from the store, so the
// two meet the same rules.
base::Error validatePublicIdentity(std::string_view public_key, std::string_view fingerprint) {
  base::Result<sshkey::AuthorizedKey> key = sshkey::ParseSingleEd25519Key(public_key);
  if (!key) return base::Error::New("helper returned an invalid installation public key");
  // The fingerprint is recomputed from the key blob and compared byte for byte, so even a blank
  // around the given text fails.
  if (key->comment.empty() || sshkey::FingerprintSHA256(key->key_blob) != fingerprint) {
    return base::Error::New("helper returned a mismatched installation fingerprint");
  }
  return {};
}

int runWorkerWithCheckpoint(std::string_view config_path, const std::vector<std::string>& args,
                            int in, std::ostream& out, std::ostream& err,
                            const DeployCheckpoint& checkpoint, base::Duration session_timeout) {
  // Checked before the gate, so a usage error does not depend on the configuration or on the
  // gate's phase.
  if (!DeployArgs(args)) {
    err << kDeployUsage;
    return base::kExitUsage;
  }
  // The callback captures this call's parameters by reference, so it must not be kept beyond the
  // call.
  return runConfiguredCapacityWriter(config_path, err, [&] {
    return runAdmittedWorkerWithCheckpoint(config_path, args, in, out, err, checkpoint,
                                           session_timeout);
  });
}

int runAdmittedWorkerWithCheckpoint(std::string_view config_path,
                                    const std::vector<std::string>& args, int in, std::ostream& out,
                                    std::ostream& err, const DeployCheckpoint& checkpoint,
                                    base::Duration session_timeout) {
  // Repeated because this function can also be called directly, without the wrapper's check.
  if (!DeployArgs(args)) {
    err << kDeployUsage;
    return base::kExitUsage;
  }
  // An empty result means go on; a value is the exit status to return at once. Some steps are
  // reported between the outside work and its record, others after the record, so a stop can be
  // placed on either side of a store write.
  const auto reached = [&](std::string_view step) -> std::optional<int> {
    if (!checkpoint) return std::nullopt;
    if (base::Error e = checkpoint(step)) {
      return Fail(err, "torvex-worker checkpoint " + std::string(step), e, base::kExitTempFail);
    }
    return std::nullopt;
  };

  // 1. The session, read within the span the run gives its helper calls:
  // the run holds the storage gate, which a silent client must not keep.
  base::Result<deploy::TunnelSession> session = [&] {
    // The context lives in this lambda alone, so the read limit does not carry over to the helper
    // calls below.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), session_timeout);
    base::Result<deploy::TunnelSession> s =
        deploy::DecodeTunnelSession(deploy::contextFdSource(in, ctx));
    cancel();
    return s;
  }();
  // Nothing has been claimed yet, so a malformed or late session leaves the operation as it was.
  if (!session) return Fail(err, "torvex-worker session", session.error(), base::kExitDataErr);

  // 2. to 4. Configuration, store, port and key pair.
  base::Result<OpenedFiles> opened = openFiles(config_path, kWorkerDeployAccess);
  if (!opened) return Fail(err, "torvex-worker config", opened.error(), base::kExitConfig);
  // cfg, store and later signer point into `opened`, which must therefore outlive the whole run.
  const serverconfig::Config& cfg = opened->Config;
  const onboarding::Files& store = *opened->Store;
  const std::uint16_t port = cfg.Onboarding.ReversePortFirst;
  // The range must hold exactly one non-zero port: 4000 to 4000 passes, 4000 to 4001 or 0 to 0
  // ends with 78.
  if (port == 0 || port != cfg.Onboarding.ReversePortLast) {
    return Message(err, "torvex-worker: configured reverse port is not fixed", base::kExitConfig);
  }
  // Null when no signer is configured; the match below refuses that, so the helper calls get a
  // real key.
  const sshkey::PrivateKey* signer = cfg.WorkerSigner ? &*cfg.WorkerSigner : nullptr;
  if (!workerKeypairMatches(cfg.WorkerPublicKey, signer)) {
    return Message(err, "torvex-worker: configured worker keypair does not match",
                   base::kExitConfig);
  }

  // 5. to 7. The claim and the operation as it stands.
  base::Result<onboarding::AuthGrant> grant = store.ClaimAuthorizedHelper(
      port, session->DeployRequestID, session->HelperHostPublicKey, session->ReconnectPublicKey);
  // Whatever the reason for the refusal, the client sees the same line; the store's own error is
  // not printed.
  if (!grant) {
    return Message(err, "torvex-worker: no unique authorized tunnel grant", base::kExitUnavailable);
  }
  if (auto status = reached("helper_announced")) return *status;
  // Read after the claim, because this state decides where the run enters the chain below.
  base::Result<onboarding::Operation> operation = store.GetOperation(grant->OperationID);
  if (!operation)
    return Fail(err, "torvex-worker operation", operation.error(), base::kExitTempFail);
  RunState run{operation->State, operation->InstallationPublicKey,
               operation->InstallationFingerprint, operation->ServiceRevision};

  // 8. One deadline for the helper calls and the publication.
  const base::Time deadline = std::min(grant->ExpiresAt, base::Clock::SystemNow().add(kRunSpan));
  // The shorter limit wins: a grant with 2 s left gives 2 s, one with 10 minutes left gives the 30
  // s of kRunSpan.
  auto [ctx, cancel] = UntilWallClock(deadline);
  // The many early returns below would each need a cancel call; the destructor makes it on every
  // one of them.
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};
  // Shared by both helper calls; the proof block changes Action and leaves the identifiers alone.
  deploy::HelperRequest request{.Schema = std::string(deploy::kHelperSchema),
                                .OperationID = grant->OperationID,
                                .RequestID = session->DeployRequestID,
                                .ClientID = grant->ClientID,
                                .Action = std::string(deploy::kActionGenerateIdentity)};
  // The helper is reached over loopback, on the port that the client's tunnel forwards back.
  const std::string address = "127.0.0.1:" + std::to_string(grant->AssignedReversePort);

  std::optional<activation::Manager> manager;
  // Builds the manager on first use and does nothing on later calls. The identity block needs it
  // for the key check, while a run resumed after that block first builds it further down.
  const auto activationManager = [&]() -> std::optional<int> {
    if (manager) return std::nullopt;
    base::Result<activation::Manager> made = activation::New(nullptr, cfg.Activation);
    if (!made) return Fail(err, "torvex-worker activation", made.error(), base::kExitConfig);
    manager.emplace(*std::move(made));
    return std::nullopt;
  };

  // 9. The identity.
  if (run.state == onboarding::kStateHelperAnnounced) {
    base::Result<deploy::HelperResponse> answer = deploy::GenerateIdentityThroughHelper(
        ctx, address, session->HelperHostPublicKey, signer, request);
    if (!answer) return Fail(err, "torvex-worker helper", answer.error(), base::kExitTempFail);
    const deploy::PublicIdentity& identity = *answer->Identity;
    // Checked before the activation manager or the store sees the key.
    if (base::Error e = validatePublicIdentity(identity.PublicKey, identity.Fingerprint)) {
      return Fail(err, "torvex-worker identity", e, base::kExitDataErr);
    }
    // A key another client holds would give authorized_keys two lines for
    // one key, of which sshd applies the first: refused before it is kept.
    if (auto status = activationManager()) return *status;
    if (base::Error e = manager->CheckKeyAvailable(grant->ClientID, identity.PublicKey)) {
      return Fail(err, "torvex-worker identity", e, base::kExitDataErr);
    }
    // A stop here loses the answer, since nothing is recorded yet; the next run asks the helper
    // for an identity again.
    if (auto status = reached("identity_returned")) return *status;
    if (base::Error e =
            store.CompleteGeneratedIdentity(grant->OperationID, session->DeployRequestID,
                                            identity.PublicKey, identity.Fingerprint)) {
      return Fail(err, "torvex-worker publish", e, base::kExitTempFail);
    }
    // Mirrors the record just written, so staging can follow without reading the store again.
    run.state = onboarding::kStateIdentityGenerated;
    run.public_key = identity.PublicKey;
    run.fingerprint = identity.Fingerprint;
    if (auto status = reached("identity_generated")) return *status;
  } else if (base::Error e = validatePublicIdentity(run.public_key, run.fingerprint)) {
    // The state is past the identity step here, so the key comes from the store and no helper
    // answer vouches for it.
    return Fail(err, "torvex-worker persisted identity", e, base::kExitDataErr);
  }

  // 10. The activation.
  const onboarding::ActivationGrant activation_grant{.OperationID = operation->OperationID,
                                                     .ClientID = operation->ClientID,
                                                     .RealmID = operation->ApprovedPolicy.RealmID,
                                                     .Kind = "",
                                                     .Repositories = {},
                                                     .DeployRequestID = operation->DeployRequestID,
                                                     .InstallationPublicKey = run.public_key,
                                                     .InstallationFingerprint = run.fingerprint,
                                                     .ExpiresAt = operation->ExpiresAt};
  if (auto status = activationManager()) return *status;

  // 11. Staging.
  if (run.state == onboarding::kStateIdentityGenerated) {
    // Staged before the store says so. A stop between the two repeats Stage with the same grant on
    // the next run, so Stage has to accept a repeat.
    if (base::Error e = manager->Stage(activation_grant)) {
      return Fail(err, "torvex-worker stage access", e, base::kExitTempFail);
    }
    if (auto status = reached("activation_staged")) return *status;
    if (base::Error e = store.CompleteAccessStaged(grant->OperationID, session->DeployRequestID)) {
      return Fail(err, "torvex-worker stage state", e, base::kExitTempFail);
    }
    run.state = onboarding::kStateAccessStaged;
    if (auto status = reached("access_staged")) return *status;
  }

  // 12. The proof.
  if (run.state == onboarding::kStateAccessStaged) {
    request.Action = std::string(deploy::kActionProveServiceAccess);
    if (base::Error e = deploy::ProveServiceAccessThroughHelper(
            ctx, address, session->HelperHostPublicKey, signer, request)) {
      return Fail(err, "torvex-worker proof", e, base::kExitTempFail);
    }
    // The helper's word alone does not count: the activation manager must hold a receipt for this
    // grant before the proof is recorded.
    if (base::Error e = manager->HasProof(activation_grant)) {
      return Fail(err, "torvex-worker proof receipt", e, base::kExitTempFail);
    }
    if (auto status = reached("possession_receipt")) return *status;
    if (base::Error e =
            store.CompletePossessionProof(grant->OperationID, session->DeployRequestID)) {
      return Fail(err, "torvex-worker proof state", e, base::kExitTempFail);
    }
    run.state = onboarding::kStatePossessionVerified;
    if (auto status = reached("possession_proved")) return *status;
  }

  // 13. The publication.
  if (run.state == onboarding::kStatePossessionVerified) {
    // Shares the helper calls' deadline. A stop before CompleteActivation runs Publish again, so
    // repeating it must not publish a second time.
    base::Result<std::int64_t> revision = manager->Publish(ctx, activation_grant);
    if (!revision) {
      return Fail(err, "torvex-worker service publish", revision.error(), base::kExitTempFail);
    }
    if (auto status = reached("service_published")) return *status;
    if (base::Error e =
            store.CompleteActivation(grant->OperationID, session->DeployRequestID, *revision)) {
      return Fail(err, "torvex-worker activate", e, base::kExitTempFail);
    }
    run.state = onboarding::kStateActive;
    // The same number the store now holds, so this run and a repeat print equal records.
    run.revision = *revision;
    if (auto status = reached("operation_active")) return *status;
  }

  // 14. and 15. The result.
  if (run.state != onboarding::kStateActive || run.revision < 1) {
    // An operation found active skips the blocks above and passes with its stored revision. A
    // state that no block handles ends here, as does a revision of 0.
    return Message(err, "torvex-worker: operation is not resumable", base::kExitTempFail);
  }
  const WorkerResult result{.Schema = std::string(kWorkerResultSchema),
                            .Status = "active",
                            .OperationID = grant->OperationID,
                            .ClientID = grant->ClientID,
                            .Identity = {run.public_key, run.fingerprint},
                            .ServiceRevision = run.revision};
  // The operation is already active at this point, so a failed write loses the printed record but
  // not the deployment; running again prints it.
  if (writeJSON(out, result)) return base::kExitSoftware;
  return base::kExitOK;
}

}  // namespace torvex::servertool
