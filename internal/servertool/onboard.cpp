/*
 * Takes one onboarding request from a descriptor, admits it to the onboarding store and writes one
 * encoded answer to `out`. RunOnboard checks the command line and decodes the request under a
 * deadline, then gives runConfiguredCapacityWriter a callback. That callback is
 * runAdmittedOnboard, which opens the store and takes a ticket, takes an invitation or passes a
 * demo request to runDemoOnboard. Answers leave through Respond and diagnostics go to `err`, so a
 * caller can tell from the exit status at which stage a request stopped.
 */
#include "internal/servertool/onboard.hpp"

#include <string_view>

#include "base/context.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/deploy/session.hpp"
#include "pkg/onboarding/errors.hpp"
#include "pkg/onboarding/onboard_protocol.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kUsage = "usage: torvex-onboard [-config path] take < request.json\n";

int Usage(std::ostream& err) {
  err << kUsage;
  err.flush();
  return base::kExitUsage;
}

// The flush comes before the stream state is tested, so a write that fails only when the buffer is
// drained still gives kExitSoftware and not success.
int Respond(std::ostream& out, const std::string& line) {
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  return out ? base::kExitOK : base::kExitSoftware;
}

}  // namespace

// `rest` is the index where the verb must stand: 0 without the option, 2 after it. The argument
// count must be exactly rest + 1, so {"-config", "/srv/server.json", "take"} passes with 3 == 2 +
// 1 and {"take", "extra"} fails with 2 != 0 + 1.
std::optional<std::string> onboardConfigPath(const std::vector<std::string>& args) {
  std::string path(serverconfig::kDefaultPath);
  std::size_t rest = 0;
  if (args.size() >= 2 && args[0] == "-config") {
    path = args[1];
    rest = 2;
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The size is compared first, which keeps args[rest] in range when the list is empty. A lone
  // "-config" leaves `rest` at 0 and is refused here because it is not the verb.
  if (args.size() != rest + 1 || args[rest] != "take") return std::nullopt;
  return path;
}

base::Result<std::int64_t> FreeBytes(const std::string& root) {
  base::Result<repoworker::SpaceCheck> check =
      repoworker::FilesystemCapacity(root).Check(base::Background(), 0);
  if (!check) return base::Fail(check.error());
  return check->available;
}

int RunOnboard(const std::vector<std::string>& args, int in_fd, std::ostream& out,
               std::ostream& err, const EnvLookup& env, base::Duration request_time) {
  std::optional<std::string> path = onboardConfigPath(args);
  if (!path) return Usage(err);
  // The deadline covers the read alone: the context is cancelled before the gate step and is not
  // handed on, so time spent waiting at the gate does not count against `request_time`.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), request_time);
  base::Result<onboarding::OnboardRequest> request =
      onboarding::DecodeOnboardRequest(deploy::contextFdSource(in_fd, ctx));
  cancel();
  if (!request) {
    talk::WriteDiagnostic(err, "torvex-onboard request", request.error());
    return base::kExitDataErr;
  }
  // The callback borrows the arguments, request and streams by reference, so it must not be kept
  // beyond this call.
  return runConfiguredCapacityWriter(
      *path, err, [&] { return runAdmittedOnboard(args, *request, out, err, env); });
}

int runAdmittedOnboard(const std::vector<std::string>& args,
                       const onboarding::OnboardRequest& request, std::ostream& out,
                       std::ostream& err, const EnvLookup& env) {
  std::optional<std::string> path = onboardConfigPath(args);
  if (!path) return Usage(err);
  const bool demo = request.Schema == onboarding::kOnboardRequestSchemaDemo;
  // A copy of the shared access description, so the demo flag set next affects this run only.
  toolAccess access = kOnboardTakeAccess;
  access.needDemoCapacity = demo;
  base::Result<OpenedFiles> opened = openFiles(*path, access);
  if (!opened) {
    talk::WriteDiagnostic(err, "torvex-onboard config", opened.error());
    return base::kExitConfig;
  }
  const onboarding::Files& store = *opened->Store;
  const serverconfig::Config& config = opened->Config;
  if (demo) return runDemoOnboard(store, env("SSH_CONNECTION"), config, request, out, err);

  // Every schema other than v1 that gets this far is treated as an invitation; a further schema
  // accepted by the decoder would land there too.
  base::Result<onboarding::TakeReceipt> receipt =
      request.Schema == onboarding::kOnboardRequestSchemaV1
          ? store.Take(request.Email, request.OnboardingRequestID)
          : store.TakeInvitation(request.InvitationToken, request.ProposedRealmID,
                                 request.OnboardingRequestID);
  // Zero stands for "no port assigned". ErrTicketUnavailable leaves it at zero and goes on to a
  // normal answer, while any other error ends with kExitTempFail and nothing on `out`.
  std::uint16_t port = 0;
  if (receipt) {
    port = receipt->AssignedReversePort;
  } else if (!receipt.error().is(onboarding::ErrTicketUnavailable)) {
    talk::WriteDiagnostic(err, "torvex-onboard", receipt.error());
    return base::kExitTempFail;
  }
  // An unknown address or token gets the answer a known one gets.
  if (port == 0) port = config.Onboarding.ReversePortFirst;
  return Respond(out, onboarding::EncodeOnboardResponse(request.OnboardingRequestID,
                                                        config.WorkerPublicKey, port));
}

int runDemoOnboard(const onboarding::Files& store, const std::string& ssh_connection,
                   const serverconfig::Config& config, const onboarding::OnboardRequest& request,
                   std::ostream& out, std::ostream& err) {
  // Tested before the address is parsed or the store is called, so a server with demos switched
  // off records nothing for the request.
  if (!config.Demo.Enabled) {
    talk::WriteDiagnostic(err, "torvex-onboard request",
                          base::Error::New("this server does not offer demo activation"));
    return base::kExitDataErr;
  }
  // The client address comes from the connection string and not from a field of the request, so
  // the request body cannot choose it.
  base::Result<std::string> address = onboarding::DemoClientAddress(ssh_connection);
  if (!address) {
    talk::WriteDiagnostic(err, "torvex-onboard demo", address.error());
    return base::kExitDataErr;
  }
  const std::string root = config.Repositories.Root;
  // FreeBytes is passed as a function, so space is measured when it is called and not here. The
  // closure holds its own copy of `root` and does not depend on `config` staying alive.
  const onboarding::DemoAdmission admission{
      .RealmTTL = config.Demo.RealmTTL,
      .IPBlock = config.Demo.AddressBlock,
      .RealmQuota = config.Demo.RealmQuota,
      .ReapGrace = kDemoReapGrace,
      .FreeBytes = [root] { return FreeBytes(root); }};
  base::Result<onboarding::TakeReceipt> receipt =
      store.TakeDemo(request.Email, request.InstallationUID, *address,
                     request.OnboardingRequestID, admission);
  if (!receipt) {
    // A DemoRefusal is an answer, not a failure: it is encoded to `out` and gives success if the
    // write succeeds. Other errors become a diagnostic and kExitTempFail.
    if (const onboarding::DemoRefusal* refusal = receipt.error().as<onboarding::DemoRefusal>()) {
      return Respond(out, onboarding::EncodeDemoRefusal(request.OnboardingRequestID, *refusal));
    }
    talk::WriteDiagnostic(err, "torvex-onboard demo", receipt.error());
    return base::kExitTempFail;
  }
  // The assigned port is sent as it is, without the fallback to the first reverse port that
  // runAdmittedOnboard applies.
  return Respond(out, onboarding::EncodeOnboardResponse(request.OnboardingRequestID,
                                                        config.WorkerPublicKey,
                                                        receipt->AssignedReversePort));
}

}  // namespace torvex::servertool
