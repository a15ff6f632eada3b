/*
 * Serves one control ticket per run: it checks the arguments and the configuration, enters the
 * storage write gate, and inside it wires the services, takes two locks, runs repairs and
 * dispatches the ticket. When the gate holds writes, a separate short path reads the ticket and
 * writes a refusal without that wiring. The answered flag links the two: once a result is out,
 * later failures are only reported, the exit status is 0 and no refusal follows. Two adapters at
 * the end pass pairing and detach requests on to the onboarding store and the activation manager.
 */
#include "internal/servertool/repository_worker.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/time.hpp"
#include "internal/servertool/common.hpp"
#include "internal/servertool/data_erasure_journal.hpp"
#include "internal/servertool/activation_readers.hpp"
#include "internal/servertool/demo_policy.hpp"
#include "internal/servertool/realm_recovery.hpp"
#include "internal/servertool/realm_removal.hpp"
#include "internal/servertool/realm_removal_bindings.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "internal/servertool/realm_removal_runtime.hpp"
#include "internal/servertool/recovery_cleanup.hpp"
#include "internal/servertool/repository_recovery.hpp"
#include "internal/servertool/lock_guards.hpp"
#include "internal/servertool/lock_release_maintenance.hpp"
#include "internal/servertool/service_wc.hpp"
#include "internal/storagewatch/gate.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/repositoryurl/prefix.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/deletion_records.hpp"
#include "pkg/repoworker/dispatcher.hpp"
#include "pkg/repoworker/dump_load.hpp"
#include "pkg/repoworker/gui_blob.hpp"
#include "pkg/repoworker/lock_release_projection.hpp"
#include "pkg/repoworker/lock_release_store.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/path_ownership.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/public_share_service.hpp"
#include "pkg/repoworker/reservation.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "pkg/repoworker/upload_channel_service.hpp"
#include "pkg/repoworker/store.hpp"
#include "pkg/repoworker/worker.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace v1 = control::v1;

namespace {

constexpr std::string_view kClientIDRequired =
    "torvex-worker repository-control: client ID required\n";
// Stands in for a repository id only while the URL prefix is validated, which needs some id to
// complete the URL.
constexpr std::string_view kSampleRepositoryID = "00000000-0000-4000-8000-000000000000";
// Mobile pairing creates operations and their audit, with one-time codes.
constexpr onboarding::Access kOnboardingAccess{
    .Areas = onboarding::AreaOperations | onboarding::AreaAudit, .NeedOTP = true};

// An empty path is not absolute, so one test catches both unset and relative settings.
bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Trailing slashes go first, so "/srv/results" and "/srv/results//" both give
// "/srv/results/reservations". One configured directory thus yields one spelling for its lock file
// and its stores.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  out += '/';
  out += name;
  return out;
}

}  // namespace

// Ends with 64 for a wrong argument count, 78 for a configuration that does not load and 75 when
// admission is refused; otherwise the prepared worker or the refusal path decides. The
// configuration has to be loaded first, because the gate and the archive fence are both found
// under its activation root.
int runRepositoryWorker(std::string_view config_path, const std::vector<std::string>& args,
                        std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << kClientIDRequired;
    return base::kExitUsage;
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path, serverconfig::SecretOTP | serverconfig::SecretActivation);
  if (!config) {
    talk::WriteDiagnostic(err, "repository worker config", config.error());
    return base::kExitConfig;
  }

  // The 15 seconds bound only ctx, which goes to the gate. The request itself runs on
  // base::Background(), so a long operation is not cut off half way by this limit.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
  const std::string& root = config->Activation.Root;
  // Written inside the gate's callback and read after it; the value stays at 65 unless the
  // prepared worker has run.
  int status = base::kExitDataErr;
  bool answered = false;
  base::Error gate_err = storagewatch::Gate{root}.WithWriter(ctx, [&]() -> base::Error {
    // Checked inside the gate and before any wiring, so a held fence leaves the ticket unread and
    // creates no store. The error is looked at first, because held says nothing when the check
    // itself failed.
    auto [held, fence_err] = repoworker::ArchiveAdmissionFence{root}.Held();
    if (fence_err) return fence_err;
    if (held) return repoworker::ErrArchiveReadOnly;
    // The request's outcome travels through status while the callback reports success. Returning a
    // failed request as an error would make it look like an admission failure and change its exit
    // status to 75.
    status = runPreparedRepositoryWorker(args, in, out, err, *config, &answered);
    return {};
  });
  cancel();

  // A write hold is the one gate error that is answered with a control result. The test of
  // answered keeps a hold reported after the request was served from adding a second result line
  // to the output.
  if (gate_err.is(storagewatch::ErrWriteHeld) && !answered) {
    return serveCapacityRefusal(args[0], in, out, err, *config);
  }
  if (gate_err) {
    talk::WriteDiagnostic(err, "repository capacity admission", gate_err);
    // A request that was answered ends with 0 like every answered request;
    // the writer's unfinished marker is left for the administrator.
    return answered ? base::kExitOK : base::kExitTempFail;
  }
  return status;
}

// Goes from size and syntax to ownership and the client's view before it builds any answer. An
// unacceptable ticket ends with 65 and a client whose view does not resolve with 69, both with
// nothing written to out. It takes no lock and opens no store.
int serveCapacityRefusal(std::string_view client_id, std::istream& in, std::ostream& out,
                         std::ostream& err, const serverconfig::Config& config) {
  base::Result<std::string> raw = repoworker::ReadLimited(in, repoworker::kDispatchReadLimit);
  // A read that fills the limit may have been cut short, so a size equal to the limit is refused
  // too.
  if (!raw || raw->size() >= repoworker::kDispatchReadLimit) return base::kExitDataErr;
  auto [ticket, parse_err] = v1::ParseTicket(base::TrimSpace(*raw));
  if (parse_err) return base::kExitDataErr;
  // The limit depends on the type, so it can be applied only after parsing. It counts the raw
  // input, not the trimmed text: blanks after a small ticket can still push it over.
  if (static_cast<std::int64_t>(raw->size()) > v1::TicketByteLimit(ticket.type)) {
    return base::kExitDataErr;
  }
  // The argument names the client this run serves; the id inside the ticket is only a claim and
  // has to agree with it.
  if (ticket.client_id != client_id) return base::kExitDataErr;
  repoworker::ViewResolver resolver(config.Activation.ServiceWorkingCopy);
  if (!resolver.Resolve(client_id)) return base::kExitUnavailable;

  // The ids and the type are copied from the ticket so that the client can match the refusal to
  // its request.
  auto [result, build_err] = v1::NewErrorResult(
      ticket.operation_id, ticket.request_id, ticket.type,
      v1::ErrorBody{
          "STORAGE_INSUFFICIENT", "Server writes are temporarily held until storage recovery", {}},
      base::Clock::SystemNow());
  if (build_err) {
    talk::WriteDiagnostic(err, "repository capacity refusal", build_err);
    return base::kExitDataErr;
  }
  base::Result<std::string> line = base::json::EncodeCompact(result, base::json::Html::kEscape);
  if (!line) {
    talk::WriteDiagnostic(err, "repository capacity refusal", line.error());
    return base::kExitDataErr;
  }
  if (base::Error write_err = WriteResultLine(out, *line)) {
    talk::WriteDiagnostic(err, "repository capacity refusal", write_err);
    return base::kExitDataErr;
  }
  return base::kExitOK;
}

// Must run inside the gate. The services are put together first and the locks come last, so a
// configuration error returns 78 before .worker.lock is requested and before any input is read.
int runPreparedRepositoryWorker(const std::vector<std::string>& args, std::istream& in,
                                std::ostream& out, std::ostream& err,
                                const serverconfig::Config& config, bool* answered) {
  const serverconfig::RepositoryFile& repos = config.Repositories;
  // The loader can accept a section that lacks some of these, so they are checked here. A relative
  // path would depend on the directory the process was started in.
  if (!absolute(repos.Root) || !absolute(repos.ResultsRoot) || !absolute(repos.DataAuthzFile) ||
      !absolute(repos.SVNAdminBinary) || repos.URLPrefix.empty()) {
    err << "repository worker: repository configuration is incomplete\n";
    return base::kExitConfig;
  }
  if (base::Error url_err = repositoryurl::ValidatePrefix(repos.URLPrefix, kSampleRepositoryID)) {
    talk::WriteDiagnostic(err, "repository worker url_prefix", url_err);
    return base::kExitConfig;
  }

  // The wiring, in the order of its dependencies. Every service is wired;
  // public shares and upload channels only where the configuration enables
  // them, their tickets otherwise answering as unavailable.
  base::Result<activation::Manager> opened =
      activation::NewUnderServiceWorkingCopyLock(nullptr, config.Activation);
  if (!opened) {
    talk::WriteDiagnostic(err, "repository worker activation", opened.error());
    return base::kExitConfig;
  }
  auto manager = std::make_shared<const activation::Manager>(*std::move(opened));
  base::Result<std::unique_ptr<repoworker::FileStore>> store =
      repoworker::NewFileStore(join(repos.ResultsRoot, "results"));
  if (!store) {
    talk::WriteDiagnostic(err, "repository worker store", store.error());
    return base::kExitConfig;
  }
  // Shared by the ledger and the worker, so reservations and capacity checks look at the same file
  // system.
  auto capacity = std::make_shared<const repoworker::FilesystemCapacity>(repos.Root);
  auto ledger = std::make_shared<repoworker::FileReservationLedger>();
  ledger->Root = join(repos.ResultsRoot, "reservations");
  ledger->Capacity = capacity;
  // Opened before any service here uses it, so that onboarding settings the
  // store refuses end the run instead of being served; mobile pairing takes
  // it from here.
  base::Result<onboarding::Files> onboarding_store =
      onboarding::OpenPrepared(config.Root, kOnboardingAccess, config.Onboarding);
  if (!onboarding_store) {
    talk::WriteDiagnostic(err, "repository worker onboarding", onboarding_store.error());
    return base::kExitConfig;
  }

  // The service publisher of this request, reached by the repository
  // backend through its effects; the activation manager stops a realm's
  // sessions before its access shrinks; grants take their ownership boundary
  // from the head reader of the path owners, which keeps no cache here.
  repoworker::ServicePublisher publisher = configuredServicePublisher(config);
  const repoworker::SVNPathOwners head_reader(config.Activation.SVNBinary, repos.Root,
                                              config.Activation.ServiceWorkingCopy);
  // The reader is captured by value, because the callback is copied along with the publisher and
  // must not hang on a local variable.
  publisher.RepositoryHead = [head_reader](const base::Context& ctx, const std::string& repo_id) {
    return head_reader.Head(ctx, repo_id);
  };
  publisher.WithRealmSessionsStopped = realmSessionsStopped(manager);
  publisher.PublicShareStateRoot = config.PublicShares.EffectiveStateRoot(repos.ResultsRoot);
  publisher.EnsureLockGuards = lockGuardInstaller(repos.Root);
  // Takes a copy of the publisher. Callbacks and settings have to be in place above this line; a
  // later change to publisher would not reach the services that hold the shared one.
  auto shared_publisher = std::make_shared<const repoworker::ServicePublisher>(publisher);
  // The backend, its effects and the removal executor are the ones the
  // administration programs use; the effects here also install lock guards
  // and enforce the demo quota.
  realmRemovalParts wiring = realmRemovalWiring(config, shared_publisher, manager);
  // The names bound here refer into wiring, which must therefore stay alive to the end of the
  // function. The effects object itself is shared, so the two settings below hold for everything
  // that points to it.
  const std::shared_ptr<repoworker::ServerEffects>& effects = wiring.effects;
  effects->LockGuardExecutable = std::string(kWorkerInstalledPath);
  effects->RealmQuotaBytes = config.Demo.Enabled ? config.Demo.RealmQuota : 0;
  const std::shared_ptr<repoworker::DurableBackend>& backend = wiring.backend;
  const std::string& archive_root = wiring.archive_root;

  auto worker = std::make_shared<repoworker::Worker>();
  worker->GUIBlobs = wiring.gui_blobs;
  // Ownership of the store moves to the worker here; the local result must not be used again.
  worker->Store = std::shared_ptr<repoworker::ResultStore>(std::move(*store));
  worker->Capacity = capacity;
  worker->Reservations = ledger;
  worker->MobilePairing = std::make_shared<const mobilePairingMinter>(*onboarding_store);
  worker->ClientDetacher = std::make_shared<const clientDetacher>(manager);
  worker->Backend = backend;
  worker->Activator = effects;
  worker->RecoveryAdminContact = repos.RecoveryAdminContact;
  worker->DataErasureMaxDays = repos.EffectiveDataErasureMaxDays();
  worker->Demo = config.Demo.Enabled;
  // One object fills four roles of the worker, so grants, branding, editing policies and generic
  // deletes all act through the same publisher.
  auto authorities = std::make_shared<const repoworker::PublisherAuthorities>(shared_publisher);
  worker->Grants = authorities;
  worker->Branding = authorities;
  worker->EditingPolicies = authorities;
  worker->GenericDelete = authorities;
  worker->Aliases = std::make_shared<const repoworker::RealmAliases>(
      config.Activation.ServiceWorkingCopy, publisher.Runner);
  auto lock_releases = std::make_shared<repoworker::FileLockReleaseStore>();
  lock_releases->Root = join(repos.ResultsRoot, "lock-release-requests");
  base::Context background = base::Background();
  // A request that replaces an old one under the same key takes the old
  // one's entries out of the views first; nothing else would.
  lock_releases->BeforeReplace = [shared_publisher,
                                  background](const repoworker::LockReleaseRecord& replaced) {
    return shared_publisher->publishLockRelease(background, true, true, replaced);
  };
  worker->LockReleases = lock_releases;
  worker->LockAuthority = lockReleaseAuthority(config);
  worker->LockProjector = std::make_shared<const repoworker::PublisherLockProjector>(shared_publisher);
  repoworker::PassportReplacementAuthority passport_authority;
  passport_authority.Locks.SVNAdmin = repos.SVNAdminBinary;
  passport_authority.Locks.RepositoriesRoot = repos.Root;
  passport_authority.ServiceWC = config.Activation.ServiceWorkingCopy;
  passport_authority.PathOwners = std::make_shared<const repoworker::SVNPathOwners>(
      config.Activation.SVNBinary, repos.Root, config.Activation.ServiceWorkingCopy);
  // Executions and preparations each receive a copy of passport_authority. Its fields must be
  // complete before this line, or the two would work with different paths.
  worker->PassportExecutions = std::make_shared<const repoworker::PassportExecutions>(
      repoworker::PassportExecutions{passport_authority, std::string(kWorkerInstalledPath)});
  worker->PassportPreparations = std::make_shared<const repoworker::PassportPreparations>(
      repoworker::PassportPreparations{join(repos.ResultsRoot, "passport-preparations"),
                                       passport_authority});
  auto recovery = std::make_shared<repositoryRecoveryPublisher>();
  recovery->Backend = wiring.archives;
  recovery->ArchiveRoot = archive_root;
  // The manifest and key stores are those of the removal wiring, and the realm removal coordinator
  // below gets the same manifests. Different roots would leave a manifest written by one side
  // invisible to the other. Now stays empty, which selects the system clock.
  recovery->Manifests = wiring.recovery->Manifests;
  recovery->Keys = wiring.recovery->Keys;
  worker->RepositoryRecovery = recovery;
  auto loader = std::make_shared<repoworker::DumpLoadService>();
  loader->ServiceWC = config.Activation.ServiceWorkingCopy;
  loader->RepositoriesRoot = repos.Root;
  loader->ArchiveDir = join(repos.ResultsRoot, "load-dump-archive");
  loader->DataAuthzFile = repos.DataAuthzFile;
  loader->SVNAdmin = repos.SVNAdminBinary;
  loader->SVNLook = repos.EffectiveSVNLookBinary();
  loader->SVNDumpFilter = repos.EffectiveSVNDumpFilterBinary();
  loader->SpoolRoot = repos.EffectiveLoadSpoolRoot();
  loader->MaxDumpBytes = repos.MaxDumpSize;
  worker->DumpLoader = loader;

  // Realm removal: the coordinator checks requests and codes, the executor
  // drives a confirmed removal.
  const repoworker::RealmRemovalStore& removal_store = wiring.store;
  const realmRemovalExecutor& executor = wiring.executor;
  if (wiring.channels) {
    const std::shared_ptr<publicshares::channel::Store>& channels = wiring.channels;
    auto shares = std::make_shared<repoworker::ChannelPublicShareService>();
    shares->BaseURL = config.PublicShares.BaseURL;
    shares->Channels = channels;
    // Shares and uploads use one channel store but separate outbox directories under its root, so
    // deliveries of the two kinds do not mix.
    auto share_outbox = std::make_shared<repoworker::PublicShareOutbox>();
    share_outbox->Root = join(channels->Root, "outbox");
    shares->Deliverer = share_outbox;
    worker->PublicShares = shares;
    auto uploads = std::make_shared<repoworker::ChannelUploadService>();
    uploads->Channels = channels;
    uploads->Backend = backend;
    uploads->Deliverer =
        std::make_shared<const repoworker::UploadChannelOutbox>(join(channels->Root, "upload-outbox"));
    uploads->TrashRoot = config.Upload.EffectiveTrashRoot(repos.ResultsRoot);
    worker->UploadChannels = uploads;
  }
  auto coordinator = std::make_shared<realmRemovalCoordinator>();
  coordinator->Store = removal_store;
  coordinator->SnapshotScope = [shared_publisher](const std::string& realm_id) {
    return shared_publisher->SnapshotRealmScope(realm_id);
  };
  coordinator->ActiveClients = [manager](const std::string& realm_id) {
    return manager->ActiveClientsInRealm(realm_id);
  };
  // The name executor is a reference into wiring; capturing it by value copies the object, so the
  // callback owns what it runs.
  coordinator->Execute = [executor](const base::Context& ctx,
                                    const repoworker::RealmRemovalRecord& record) {
    return executor.Execute(ctx, record);
  };
  coordinator->Manifests = recovery->Manifests;
  worker->RealmRemoval = coordinator;

  auto readers = std::make_shared<const activationReaders>(manager);
  auto removal = std::make_shared<realmRemovalAdmission>();
  // Both admission checks read activations through the same readers. The demo check is in the
  // chain even with demo mode off; the configured policy is what tells it the mode.
  removal->Fences = readers;
  auto demo = std::make_shared<demoRealmAdmission>();
  demo->Policy = config.Demo;
  demo->Activations = readers;
  auto chain = std::make_shared<admissionChain>();
  chain->Members = {removal, demo};

  repoworker::Dispatcher dispatcher{
      worker,
      std::make_shared<const repoworker::ViewResolver>(config.Activation.ServiceWorkingCopy),
      chain};

  // The outer lock is .worker.lock and the service working copy is locked inside it; both are held
  // until the ticket is served. Code that needs both must keep this order, since two processes
  // taking them in opposite orders could wait for each other for good.
  base::Error request_err = repoworker::WithFileLockContext(
      background, join(repos.ResultsRoot, ".worker.lock"), [&]() -> base::Error {
        return withServiceWorkingCopy(
            background,
            [&]() -> base::Error {
              // Start-up repairs, before the ticket is read.
              if (base::Error err = backend->ReapFailedCreates(background)) return err;
              if (base::Error err = backend->RepairLegacyUploadTrashPurposes(background)) {
                return err;
              }
              // The projection of uploads matters only where channels are enabled, so other
              // servers skip this step.
              if (config.PublicShares.Enabled) {
                if (base::Error err = backend->RefreshUploadProjection(background)) return err;
              }
              // A failure in this step, the repairs above it or the archive reaping below ends the
              // run with 65 and leaves the ticket unread. The two sweeps that follow only write a
              // diagnostic.
              if (base::Error err = backend->ReapUncommittedDeletes(background)) return err;
              if (base::Error err =
                      repoworker::ReapDeletionArchives(archive_root, base::Clock::SystemNow())
                          .second) {
                return err;
              }
              // One unreadable manifest must not shut every client out: the
              // failure is reported and expiry is still enforced at lookup.
              if (base::Error reap =
                      reapRecoveryCapabilities(repos.ResultsRoot, base::Clock::SystemNow()).second) {
                // Here err is the diagnostic stream. The error is named reap because calling it
                // err, as the repairs above do, would hide the stream.
                talk::WriteDiagnostic(err, "recovery capability maintenance", reap);
              }
              // Stale requests must not keep anyone from being served.
              if (base::Error sweep = sweepLockReleases(background, config).second) {
                talk::WriteDiagnostic(err, "lock request maintenance", sweep);
              }
              base::Error served = dispatcher.Serve(background, args[0], in, out);
              // Set while both locks are still held, so trouble in releasing them cannot turn an
              // answered request into a failed one.
              if (!served && answered) *answered = true;
              return served;
            },
            config.Activation);
      });
  // The caller may pass no flag; then any error ends with 65. With a flag, a failed Serve leaves
  // it false and gives 65, while a failure after a successful Serve gives 0.
  if (request_err) {
    talk::WriteDiagnostic(err, "repository worker", request_err);
    // Once the result is out the request was answered, whatever failed on
    // the way out.
    return answered && *answered ? base::kExitOK : base::kExitDataErr;
  }
  return base::kExitOK;
}

// Converts each grant field by field, keeping order and duplicates, because the worker and the
// onboarding store use different grant types. Of the second part of the store's answer only the
// expiry goes back; a failure is passed on with the store's own error.
base::Result<std::pair<std::string, base::Time>> mobilePairingMinter::CreatePairing(
    std::string_view realm_id, const std::vector<repoworker::MobilePairingRepoGrant>& grants) const {
  std::vector<onboarding::MobileRepositoryGrant> repositories;
  repositories.reserve(grants.size());
  for (const repoworker::MobilePairingRepoGrant& g : grants) {
    repositories.push_back({g.RepoID, g.Access, g.AttachmentPolicy});
  }
  auto made = files.CreateMobilePairing(realm_id, repositories);
  if (!made) return base::Fail(made.error());
  return std::pair{made->first, made->second.ExpiresAt};
}

// An absent manager gives an error instead of a null dereference. Otherwise the manager's count or
// error is returned unchanged, and the fixed text is the reason handed to the revocation.
base::Result<std::int64_t> clientDetacher::DetachClient(const base::Context& ctx,
                                                        std::string_view client_id) const {
  if (!manager) return base::Fail(base::Error::New("activation manager is unavailable"));
  return manager->Revoke(ctx, client_id, "client requested server detach");
}

}  // namespace torvex::servertool
