// The realm removal wiring of a server configuration: the repository
// backend and its effects, the recovery publisher, the data erasure journal,
// the GUI blob store and the public share channels, assembled into the
// removal executor. The worker wires its requests from the same parts; the
// administration and maintenance programs use the runtime around them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/servertool/realm_recovery.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/deletion_records.hpp"
#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/gui_blob.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::servertool {

// What a removal touches, built from the configuration. `effects` carries
// what a deletion needs; a caller that does more with the backend sets the
// rest of it before first use.
struct realmRemovalParts {
  std::string archive_root;  // the deletion archive directory
  std::shared_ptr<repoworker::ServerEffects> effects;
  std::shared_ptr<repoworker::DurableBackend> backend;
  std::shared_ptr<const repoworker::BackendDeletionRecords> archives;
  std::shared_ptr<const repoworker::GUIBlobStore> gui_blobs;
  std::shared_ptr<publicshares::channel::Store> channels;  // none without public shares
  std::shared_ptr<const realmRecoveryPublisher> recovery;
  repoworker::RealmRemovalStore store;
  realmRemovalExecutor executor;
};

// The service publisher a removal commits through: the service working copy
// with the activation section's svn, and the data authz file.
repoworker::ServicePublisher configuredServicePublisher(const serverconfig::Config& config);

// The parts over `publisher` and `manager`; nothing is opened or written.
realmRemovalParts realmRemovalWiring(const serverconfig::Config& config,
                                     std::shared_ptr<const repoworker::ServicePublisher> publisher,
                                     std::shared_ptr<const activation::Manager> manager);

// Owned by one command or pass. The manager assumes the caller holds the
// service working copy lock for as long as the runtime is in use.
struct realmRemovalRuntime {
  repoworker::RealmRemovalStore store;
  realmRemovalExecutor executor;
  std::shared_ptr<const activation::Manager> manager;
  std::shared_ptr<const repoworker::ServicePublisher> publisher;
  std::shared_ptr<publicshares::channel::Store> channels;  // none without public shares
};

base::Result<realmRemovalRuntime> newRealmRemovalRuntime(const serverconfig::Config& config);

// Runs `step(0)` to `step(count - 1)` in order, under the service working
// copy lock the caller holds. One failing removal must not keep the later
// ones from running: each failure is kept, the working copy is reconciled
// before the next step (a failed reconciliation ends the run), and every
// failure is returned joined.
base::Error attemptEachRemoval(const base::Context& ctx, const activation::Config& activation,
                               std::size_t count,
                               const std::function<base::Error(std::size_t)>& step);

}  // namespace torvex::servertool
