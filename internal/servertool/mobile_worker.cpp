/*
 * Carries a mobile device's pairing through three steps: its key is claimed and staged, its
 * possession of the key is recorded, and the grant is published. Each mode has an outer function
 * that checks its input and enters the capacity write gate, and an admitted one that does the work
 * inside it. The admitted functions share no memory between steps; they reload the configuration
 * and meet in the onboarding store and the activation root. In each, the activation side changes
 * first and the store's state follows, and one JSON line is written once both have succeeded.
 */
#include "internal/servertool/mobile_worker.hpp"

#include <optional>

#include "base/json.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/deploy/session.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {
namespace {

constexpr std::string_view kConfigPath = "/etc/torvex/server.json";
// Asked for by the admitted steps, inside the gate. The load that precedes the gate in
// mobile-onboard passes 0 instead.
constexpr serverconfig::Secrets kMobileSecrets =
    serverconfig::SecretOTP | serverconfig::SecretActivation;
constexpr onboarding::Access kMobileOnboardingAccess{
    .Areas = onboarding::AreaOperations | onboarding::AreaAudit, .NeedOTP = true};

int Fail(std::ostream& err, std::string_view label, const base::Error& cause, int status) {
  talk::WriteDiagnostic(err, label, cause);
  return status;
}

// The stream is tested after the flush, so a lost channel gives kExitSoftware and not success. The
// step itself is already stored by then, and this status does not undo it.
int Write(std::ostream& out, const mobileWorkerResult& result) {
  base::Result<std::string> line = base::json::EncodeCompact(result, base::json::Html::kKeep);
  if (!line) return base::kExitSoftware;
  out << *line << '\n';
  out.flush();
  return out ? base::kExitOK : base::kExitSoftware;
}

// Exactly two words: an extra one is refused, not ignored. Callers return kExitUsage on false,
// with no message and before they read the configuration or enter the gate.
bool validArgs(const std::vector<std::string>& args) {
  return args.size() == 2 && !args[0].empty() && !args[1].empty();
}

// What proof and finish share before their own step: configuration, store,
// the operation, and that it is this client's.
struct Prepared {
  serverconfig::Config config;
  onboarding::Files store;
  onboarding::Operation operation;
};
// On failure the diagnostic is already written and `status` holds the exit code, so the caller
// just returns it. On success `status` is left untouched. The mode goes into the label, as in
// "torvex-worker mobile-proof operation".
std::optional<Prepared> prepare(std::string_view config_path, std::string_view mode,
                                const std::string& operation_id, const std::string& client_id,
                                std::ostream& err, int& status) {
  const std::string label = "torvex-worker " + std::string(mode);
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, kMobileSecrets);
  if (!config) {
    status = Fail(err, label + " config", config.error(), base::kExitConfig);
    return std::nullopt;
  }
  base::Result<onboarding::Files> store =
      onboarding::OpenPrepared(config->Root, kMobileOnboardingAccess, config->Onboarding);
  if (!store) {
    status = Fail(err, label + " onboarding", store.error(), base::kExitConfig);
    return std::nullopt;
  }
  // A failed lookup is kExitTempFail, unlike the two configuration failures above it.
  base::Result<onboarding::Operation> op = store->GetOperation(operation_id);
  if (!op) {
    status = Fail(err, label + " operation", op.error(), base::kExitTempFail);
    return std::nullopt;
  }
  // Must come before any activation call: the operation id alone does not show that the caller
  // owns it, and both later steps act on whatever operation is returned here.
  if (op->ClientID != client_id) {
    status = Fail(err, label, base::Error::New("operation does not belong to this client"),
                  base::kExitUnavailable);
    return std::nullopt;
  }
  return Prepared{*std::move(config), *std::move(store), *std::move(op)};
}

}  // namespace

base::Result<MobileOnboardPushPayload> decodeMobileOnboardPush(const base::ByteSource& in) {
  std::string data;
  std::vector<char> buffer(4096);
  for (;;) {
    // Cannot wrap below zero, since no read asks for more than the room left. With 65536 bytes
    // held the room is 0 and the loop ends.
    const std::size_t room = kMobilePushLimit - data.size();
    if (room == 0) break;
    base::Result<std::size_t> got = in(buffer.data(), std::min(room, buffer.size()));
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    data.append(buffer.data(), *got);
    // A scan error here just means reading on, because a value cut in two by a read fails the same
    // way. Malformed text such as "hello" is therefore read until the input ends or the limit is
    // met, and DecodeFirst below reports it.
    base::Result<std::size_t> end = base::json::ScanValue(data);
    if (end) break;  // one whole value: nothing after it is read
  }
  MobileOnboardPushPayload push;
  // Also the check for the two other ways out of the loop: an empty input or a value still open at
  // the limit fails here.
  base::Result<std::size_t> end = base::json::DecodeFirst(data, push, base::json::Mode::kLenient);
  if (!end) return base::Fail(end.error());
  return push;
}

int RunMobileOnboardWorker(int in_fd, std::ostream& out, std::ostream& err) {
  return runMobileOnboardWorker(kConfigPath, in_fd, out, err);
}

int runMobileOnboardWorker(std::string_view config_path, int in_fd, std::ostream& out,
                           std::ostream& err, base::Duration push_time) {
  // This copy serves to find the gate. The admitted worker loads the file again with the secrets
  // it needs.
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, 0);
  if (!config) return Fail(err, "capacity gate config", config.error(), base::kExitConfig);
  // The push is read before the gate: a device that never sends it must not
  // keep the installer and the capacity cutover out.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), push_time);
  // A push that runs out of time comes back as a read error, so it ends as a payload failure with
  // kExitUsage.
  base::Result<MobileOnboardPushPayload> push =
      decodeMobileOnboardPush(deploy::contextFdSource(in_fd, ctx));
  cancel();
  if (!push) {
    return Fail(err, "torvex-worker mobile-onboard payload", push.error(), base::kExitUsage);
  }
  return runCapacityWriter(
      err, [&] { return runAdmittedMobileOnboardWorker(config_path, *push, out, err); }, *config);
}

int runMobileProofWorker(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  if (!validArgs(args)) return base::kExitUsage;
  return runConfiguredCapacityWriter(config_path, err, [&] {
    return runAdmittedMobileProofWorker(config_path, args[0], args[1], out, err);
  });
}

int runMobileFinishWorker(std::string_view config_path, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream& err) {
  if (!validArgs(args)) return base::kExitUsage;
  return runConfiguredCapacityWriter(config_path, err, [&] {
    return runAdmittedMobileFinishWorker(config_path, args[0], args[1], out, err);
  });
}

int runAdmittedMobileOnboardWorker(std::string_view config_path,
                                   const MobileOnboardPushPayload& push, std::ostream& out,
                                   std::ostream& err) {
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, kMobileSecrets);
  if (!config) {
    return Fail(err, "torvex-worker mobile-onboard config", config.error(), base::kExitConfig);
  }
  base::Result<onboarding::Files> store =
      onboarding::OpenPrepared(config->Root, kMobileOnboardingAccess, config->Onboarding);
  if (!store) {
    return Fail(err, "torvex-worker mobile-onboard onboarding", store.error(), base::kExitConfig);
  }
  // Uses up the authorized grant: if a later step fails, a second push of the same code finds
  // nothing to claim. Everything that can be refused without the grant is therefore checked above.
  base::Result<onboarding::ActivationGrant> grant =
      store->ClaimAuthorizedMobilePush(push.token, push.public_key, push.fingerprint);
  if (!grant) {
    return Fail(err, "torvex-worker mobile-onboard claim", grant.error(), base::kExitTempFail);
  }
  base::Result<activation::Manager> manager = activation::New(nullptr, config->Activation);
  if (!manager) {
    return Fail(err, "torvex-worker mobile-onboard activation", manager.error(),
                base::kExitConfig);
  }
  // The key is staged before the store says so. In the other order, a failure between the two
  // would leave an operation marked as staged with no key behind it.
  if (base::Error staged = manager->Stage(*grant)) {
    return Fail(err, "torvex-worker mobile-onboard stage", staged, base::kExitTempFail);
  }
  if (base::Error advanced = store->CompleteAccessStaged(grant->OperationID, grant->DeployRequestID)) {
    return Fail(err, "torvex-worker mobile-onboard stage state", advanced, base::kExitTempFail);
  }
  mobileWorkerResult result;
  result.status = "staged";
  result.operation_id = grant->OperationID;
  result.client_id = grant->ClientID;
  return Write(out, result);
}

int runAdmittedMobileProofWorker(std::string_view config_path, const std::string& operation_id,
                                 const std::string& client_id, std::ostream& out,
                                 std::ostream& err) {
  int status = 0;
  std::optional<Prepared> prepared =
      prepare(config_path, "mobile-proof", operation_id, client_id, err, status);
  if (!prepared) return status;
  base::Result<activation::Manager> manager = activation::New(nullptr, prepared->config.Activation);
  if (!manager) {
    return Fail(err, "torvex-worker mobile-proof activation", manager.error(), base::kExitConfig);
  }
  // The proof is recorded before the store advances, since publishing looks for it on the
  // activation side. Both calls accept a repeat, so a device that lost the answer can run the step
  // again.
  if (base::Error proved = manager->RecordProof(operation_id, client_id)) {
    return Fail(err, "torvex-worker mobile-proof record", proved, base::kExitTempFail);
  }
  if (base::Error advanced =
          prepared->store.CompletePossessionProof(operation_id, prepared->operation.DeployRequestID)) {
    return Fail(err, "torvex-worker mobile-proof state", advanced, base::kExitTempFail);
  }
  mobileWorkerResult result;
  result.status = "proved";
  result.operation_id = operation_id;
  result.client_id = client_id;
  return Write(out, result);
}

int runAdmittedMobileFinishWorker(std::string_view config_path, const std::string& operation_id,
                                  const std::string& client_id, std::ostream& out,
                                  std::ostream& err) {
  int status = 0;
  std::optional<Prepared> prepared =
      prepare(config_path, "mobile-finish", operation_id, client_id, err, status);
  if (!prepared) return status;
  const onboarding::Operation& op = prepared->operation;
  // The repositories come from the staged record; the grant only names it.
  onboarding::ActivationGrant grant = onboarding::activationGrantOf(op);
  grant.Repositories.clear();
  base::Result<activation::Manager> manager = activation::New(nullptr, prepared->config.Activation);
  if (!manager) {
    return Fail(err, "torvex-worker mobile-finish activation", manager.error(), base::kExitConfig);
  }
  // Refuses an operation whose proof has not been recorded, which is what keeps mobile-finish from
  // overtaking mobile-proof. The revision it returns is needed by the store call below, so the two
  // cannot be swapped.
  base::Result<std::int64_t> revision = manager->Publish(base::Background(), grant);
  if (!revision) {
    return Fail(err, "torvex-worker mobile-finish publish", revision.error(), base::kExitTempFail);
  }
  if (base::Error activated = prepared->store.CompleteActivation(operation_id, op.DeployRequestID, *revision)) {
    return Fail(err, "torvex-worker mobile-finish activate", activated, base::kExitTempFail);
  }
  mobileWorkerResult result;
  result.status = "active";
  result.operation_id = operation_id;
  result.client_id = client_id;
  // Set in this mode alone. It stays 0 in the staged and proved results, where kOmitEmpty drops
  // the member from the line.
  result.service_revision = *revision;
  return Write(out, result);
}

}  // namespace torvex::servertool
