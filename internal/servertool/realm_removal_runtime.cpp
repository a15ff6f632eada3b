/*
 * Turns a server configuration into a working removal executor and runs batches of removals.
 * newRealmRemovalRuntime opens the activation manager, builds the service publisher and passes
 * both to realmRemovalWiring, which derives the storage directories from the results root and
 * links the services through shared pointers. Store settings are copied by value into the
 * executor, while backend, effects and channels stay shared with whoever holds the parts.
 * attemptEachRemoval is independent of that wiring and needs just the activation settings to
 * repair the working copy between steps.
 */
#include "internal/servertool/realm_removal_runtime.hpp"

#include <utility>
#include <vector>

#include "base/path.hpp"
#include "internal/servertool/data_erasure_journal.hpp"
#include "internal/servertool/realm_removal_bindings.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/repoworker/service_wc_reconcile.hpp"
#include "pkg/repoworker/svn_publish.hpp"

namespace torvex::servertool {

repoworker::ServicePublisher configuredServicePublisher(const serverconfig::Config& config) {
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = config.Activation.ServiceWorkingCopy;
  publisher.DataAuthzFile = config.Repositories.DataAuthzFile;
  // The runner gets the same working copy path as `ServiceWC` above; the two must agree, or
  // commands would run in a different tree from the one being edited.
  publisher.Runner = std::make_shared<const repoworker::SVNPublishRunner>(
      config.Activation.SVNBinary, config.Activation.ServiceWorkingCopy);
  return publisher;
}

realmRemovalParts realmRemovalWiring(const serverconfig::Config& config,
                                     std::shared_ptr<const repoworker::ServicePublisher> publisher,
                                     std::shared_ptr<const activation::Manager> manager) {
  const serverconfig::RepositoryFile& repos = config.Repositories;
  const std::string& results = repos.ResultsRoot;
  realmRemovalParts parts;
  // Without a configured root the archives go under the results root. A configured one is cleaned,
  // so "/archives/" becomes "/archives" and the effects and the recovery publisher see the same
  // spelling.
  parts.archive_root = repos.DeletionArchiveRoot.empty()
                           ? base::JoinPath(results, "deleted-repositories")
                           : base::CleanPath(repos.DeletionArchiveRoot);

  // Dereferenced without a check, so `publisher` must not be null. The one authority serves both
  // the effects and the share channels.
  auto authority = std::make_shared<const repoworker::PublisherAuthority>(*publisher);
  parts.effects = std::make_shared<repoworker::ServerEffects>();
  parts.effects->SVNAdmin = repos.SVNAdminBinary;
  parts.effects->SVNLook = repos.EffectiveSVNLookBinary();
  parts.effects->RepositoriesRoot = repos.Root;
  parts.effects->DataAuthzFile = repos.DataAuthzFile;
  parts.effects->DeletionArchiveRoot = parts.archive_root;
  parts.effects->DeletionRetentionDays = repos.EffectiveDeletionRetentionDays();
  parts.effects->Authority = authority;
  parts.backend = std::make_shared<repoworker::DurableBackend>();
  parts.backend->Root = base::JoinPath(results, "backend");
  parts.backend->URLPrefix = repos.URLPrefix;
  // Shared, not copied: what a caller later sets on `parts.effects` reaches the backend too, which
  // is how a caller adds the settings a removal does not need.
  parts.backend->Effects = parts.effects;
  // Reads deletion records through the very backend that makes them, so archive lookups and
  // deletions work on the same root.
  parts.archives = std::make_shared<const repoworker::BackendDeletionRecords>(parts.backend);
  parts.gui_blobs = std::make_shared<const repoworker::GUIBlobStore>(
      repoworker::GUIBlobStore{base::JoinPath(results, "gui-blobs")});

  parts.store.Root = base::JoinPath(results, "realm-removals");
  parts.store.OTPPepper = config.Onboarding.OTPPepper;
  parts.store.TTL = config.Onboarding.OperationTTL;
  parts.store.Attempts = config.Onboarding.OTPAttempts;

  // Filled in while still mutable and then published as a pointer to const. Fields not set here,
  // such as `Grace`, keep their defaults.
  auto recovery = std::make_shared<realmRecoveryPublisher>();
  recovery->ArchiveRoot = parts.archive_root;
  recovery->Archives = parts.archives;
  recovery->Manifests.Root = base::JoinPath(results, "recovery-manifests");
  recovery->Keys.Root = base::JoinPath(results, "recovery-keys");
  parts.recovery = recovery;

  if (config.PublicShares.Enabled) {
    // Invitation tokens are keyed with the one-time-code pepper; the
    // publisher answers for realms and repositories.
    parts.channels = std::make_shared<publicshares::channel::Store>();
    parts.channels->Root = config.PublicShares.EffectiveStateRoot(results);
    parts.channels->Authority = authority;
    parts.channels->TokenKey = config.Onboarding.OTPPepper;
    parts.channels->MaxChannelsPerRealm = config.PublicShares.EffectiveMaxChannelsPerRealm();
    parts.channels->PasswordRequired = config.PublicShares.PasswordRequired;
  }

  // A reference into `parts`, so the assignments below fill the returned executor.
  realmRemovalExecutor& executor = parts.executor;
  // A copy, taken after all store fields are set. Changing `parts.store` afterwards does not
  // change the executor.
  executor.Store = parts.store;
  executor.Backend = parts.backend;
  executor.Recovery = parts.recovery;
  executor.Publisher = std::make_shared<const publisherRealmGrants>(publisher);
  executor.Activation = std::make_shared<const managerRealmRemoval>(std::move(manager));
  // Installed for every configuration; whether it is used depends on the removal record.
  auto erasure = std::make_shared<dataErasureJournal>();
  erasure->Store.Root = base::JoinPath(results, "data-erasure");
  executor.Erasure = erasure;
  // Left null when public shares are off, which the executor takes as a step to skip.
  if (parts.channels) executor.PublicShares = std::make_shared<const channelRealmEraser>(parts.channels);
  executor.GUIBlobs = std::make_shared<const guiBlobRealmEraser>(parts.gui_blobs);
  executor.ErasureMaxDays = repos.EffectiveDataErasureMaxDays();
  return parts;
}

base::Result<realmRemovalRuntime> newRealmRemovalRuntime(const serverconfig::Config& config) {
  base::Result<activation::Manager> opened =
      activation::NewUnderServiceWorkingCopyLock(nullptr, config.Activation);
  // Returned before any part is built, so a bad activation section yields no half-wired runtime.
  if (!opened) return base::Fail(opened.error());
  auto manager = std::make_shared<const activation::Manager>(*std::move(opened));
  auto publisher =
      std::make_shared<const repoworker::ServicePublisher>(configuredServicePublisher(config));
  // Both pointers are passed as copies because the runtime returned below hands them out as well.
  realmRemovalParts parts = realmRemovalWiring(config, publisher, manager);
  return realmRemovalRuntime{parts.store, parts.executor, manager, publisher, parts.channels};
}

// With three steps where step 1 fails and the reconciliation succeeds, step 2 still runs and step
// 1's error is returned. If the reconciliation fails too, step 2 is not run and both errors come
// back joined. A count of zero succeeds without calling `step`.
base::Error attemptEachRemoval(const base::Context& ctx, const activation::Config& activation,
                               std::size_t count,
                               const std::function<base::Error(std::size_t)>& step) {
  std::vector<base::Error> failures;
  for (std::size_t i = 0; i < count; ++i) {
    base::Error err = step(i);
    if (!err) continue;
    failures.push_back(err);
    if (base::Error reconcile = repoworker::ReconcileServiceWorkingCopy(
            ctx, activation.SVNBinary, activation.ServiceWorkingCopy)) {
      failures.push_back(reconcile);
      break;
    }
  }
  if (failures.empty()) return {};
  // A lone failure is returned as it is, so its text carries no trace of joining.
  if (failures.size() == 1) return failures.front();
  return base::Error::Join(failures);
}

}  // namespace torvex::servertool
