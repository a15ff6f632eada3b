// Judging and answering one control ticket of the repository-control
// process: the session check, the type list, the capability gates, the
// operation binding with replay, and the handlers.
//
// The Worker is a record of service handles, each of which may be absent; a
// handler whose service is absent answers with its own unavailability code,
// so services join without touching Handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/backend_effects.hpp"
#include "pkg/repoworker/capacity.hpp"
#include "pkg/repoworker/dump_loader.hpp"
#include "pkg/repoworker/gui_blob.hpp"
#include "pkg/repoworker/lock_authority.hpp"
#include "pkg/repoworker/lock_release_projection.hpp"
#include "pkg/repoworker/lock_release_store.hpp"
#include "pkg/repoworker/mobile_pairing.hpp"
#include "pkg/repoworker/passport_executions.hpp"
#include "pkg/repoworker/passport_preparations.hpp"
#include "pkg/repoworker/public_share_service.hpp"
#include "pkg/repoworker/realm_alias.hpp"
#include "pkg/repoworker/realm_authorities.hpp"
#include "pkg/repoworker/realm_removal_service.hpp"
#include "pkg/repoworker/reservation.hpp"
#include "pkg/repoworker/session.hpp"
#include "pkg/repoworker/store.hpp"
#include "pkg/repoworker/upload_channel_service.hpp"

namespace torvex::repoworker {

// "ticket client does not match authenticated session"
extern const base::Error ErrTicketClientMismatch;
// "unsupported repository worker ticket"
extern const base::Error ErrUnsupportedWorkerTicket;
// "repository result store is required"
extern const base::Error ErrResultStoreRequired;
// "operation already bound to another request"
extern const base::Error ErrOperationBoundToOtherRequest;
// "repository capacity checker is required"
extern const base::Error ErrCapacityCheckerRequired;

// What Handle answers: a result to print, or an error and nothing printed.
using Answer = std::pair<control::v1::Result, base::Error>;

struct Worker {
  std::shared_ptr<const GUIBlobStore> GUIBlobs;
  std::shared_ptr<const repoworker::PassportExecutions> PassportExecutions;
  std::shared_ptr<const repoworker::PassportPreparations> PassportPreparations;
  std::shared_ptr<ResultStore> Store;
  std::shared_ptr<const CapacityChecker> Capacity;
  std::shared_ptr<ReservationLedger> Reservations;
  std::shared_ptr<const RealmRemovalService> RealmRemoval;
  std::shared_ptr<const RepositoryRecoveryService> RepositoryRecovery;
  std::shared_ptr<repoworker::Backend> Backend;
  std::shared_ptr<const repoworker::Activator> Activator;
  std::string RecoveryAdminContact;
  std::int64_t DataErasureMaxDays = 0;
  std::function<base::Time()> Now;  // absent: the system clock
  bool Demo = false;
  std::shared_ptr<const RealmGrantAuthority> Grants;
  std::shared_ptr<const RealmPublicBrandingAuthority> Branding;
  std::shared_ptr<const RepositoryEditingPolicyAuthority> EditingPolicies;
  std::shared_ptr<const RealmAliasStore> Aliases;
  std::shared_ptr<const GenericDeleteAuthority> GenericDelete;
  // Lock release requests: all three or the types are unavailable.
  std::shared_ptr<LockReleaseStore> LockReleases;
  std::shared_ptr<const LockReleaseAuthority> LockAuthority;
  std::shared_ptr<const LockReleaseProjector> LockProjector;
  std::shared_ptr<const repoworker::DumpLoader> DumpLoader;
  std::shared_ptr<const MobilePairingMinter> MobilePairing;
  std::shared_ptr<const repoworker::ClientDetacher> ClientDetacher;
  // Absent while public shares are disabled.
  std::shared_ptr<const PublicShareService> PublicShares;
  std::shared_ptr<const UploadChannelService> UploadChannels;

  // The one entry of ticket handling; the ticket has been parsed and the
  // session resolved and admitted.
  Answer Handle(const base::Context& ctx, const Session& session,
                const control::v1::Ticket& ticket) const;

  // An error result stored as the operation's final answer. A repeat of the
  // same request that finds its own identical refusal stored gets that
  // stored refusal back instead of a conflict.
  Answer failure(const control::v1::Ticket& ticket, std::string_view code,
                 std::string_view message) const;
  // An error result that is not stored, so the same operation may be sent
  // again.
  Answer retryable(const control::v1::Ticket& ticket, std::string_view code,
                   std::string_view message) const;
  [[nodiscard]] base::Time now() const;

  // The answer of a type whose service this process does not have.
  Answer unavailable(const control::v1::Ticket& ticket) const;

  Answer preflight(const base::Context& ctx, const control::v1::Ticket& ticket) const;
  // CREATE_REPOSITORY, once its reservation is renewed.
  Answer createRepository(const base::Context& ctx, const Session& session,
                          const control::v1::Ticket& ticket) const;
  // LOAD_REPOSITORY_DUMP: every answer, success or failure, is final.
  Answer loadRepositoryDump(const base::Context& ctx, const Session& session,
                            const control::v1::Ticket& ticket) const;
  // INITIAL_COMMIT.
  Answer activate(const base::Context& ctx, const Session& session,
                  const control::v1::Ticket& ticket) const;
  // DELETE_REPOSITORY.
  Answer deleteRepository(const base::Context& ctx, const Session& session,
                          const control::v1::Ticket& ticket) const;
  Answer guiBlob(const base::Context& ctx, const Session& session,
                 const control::v1::Ticket& ticket) const;
  // MOBILE_PAIRING: a pairing carrying every repository of the session.
  Answer mobilePairing(const Session& session, const control::v1::Ticket& ticket) const;
  // CLIENT_DEACTIVATE of the session's own client.
  Answer detachClient(const base::Context& ctx, const Session& session,
                      const control::v1::Ticket& ticket) const;

  // Realm tickets (realm_handlers.cpp).
  std::optional<Answer> realmTicket(const base::Context& ctx, const Session& session,
                                    const control::v1::Ticket& ticket) const;
  Answer grantAccess(const base::Context& ctx, const Session& session,
                     const control::v1::Ticket& ticket) const;
  Answer revokeAccess(const base::Context& ctx, const Session& session,
                      const control::v1::Ticket& ticket) const;
  Answer grantRefusal(const control::v1::Ticket& ticket, const base::Error& err) const;
  Answer listGrantRecipients(const base::Context& ctx, const Session& session,
                             const control::v1::Ticket& ticket) const;
  Answer setRealmDirectoryVisibility(const base::Context& ctx, const Session& session,
                                     const control::v1::Ticket& ticket) const;
  Answer realmPublicBranding(const base::Context& ctx, const Session& session,
                             const control::v1::Ticket& ticket) const;
  Answer setRepositoryEditingPolicy(const base::Context& ctx, const Session& session,
                                    const control::v1::Ticket& ticket) const;
  Answer claimRealmAlias(const base::Context& ctx, const Session& session,
                         const control::v1::Ticket& ticket) const;
  Answer resolveOwnerLabels(const base::Context& ctx, const control::v1::Ticket& ticket) const;
  Answer requestRealmRemoval(const base::Context& ctx, const Session& session,
                             const control::v1::Ticket& ticket) const;
  Answer confirmRealmRemoval(const base::Context& ctx, const Session& session,
                             const control::v1::Ticket& ticket) const;
  // Lock release tickets (worker_lock_release.cpp); nothing is bound or
  // stored, the store's key makes a repeated request find its record.
  Answer lockRelease(const base::Context& ctx, const Session& session,
                     const control::v1::Ticket& ticket) const;
  Answer requestLockRelease(const base::Context& ctx, const Session& session,
                            const control::v1::Ticket& ticket) const;
  Answer decideLockRelease(const base::Context& ctx, const Session& session,
                           const control::v1::Ticket& ticket) const;
  Answer lockReleaseSuccess(const control::v1::Ticket& ticket,
                            const LockReleaseRecord& record) const;

  // The public share tickets (public_share_handler.cpp) and the shelf,
  // quarantine and upload channel tickets (upload_channel_handler.cpp),
  // after the binding and the replay.
  Answer publicShare(const base::Context& ctx, const Session& session,
                     const control::v1::Ticket& ticket) const;
  Answer uploadChannel(const base::Context& ctx, const Session& session,
                       const control::v1::Ticket& ticket) const;
  // The success result of `payload`, saved as the operation's answer.
  template <class T>
  Answer savedSuccess(const control::v1::Ticket& ticket, const T& payload) const {
    auto [result, err] = control::v1::NewSuccessResult(ticket.operation_id, ticket.request_id,
                                                       ticket.type, payload, now());
    if (err) return {control::v1::Result{}, err};
    if (!Store) return {control::v1::Result{}, ErrResultStoreRequired};
    if (base::Error saved = Store->Save(result)) return {control::v1::Result{}, saved};
    return {result, {}};
  }

  Answer prepareRepositoryRecovery(const base::Context& ctx, const Session& session,
                                   const control::v1::Ticket& ticket) const;
};

// Byte counts for messages: "1023 B", "1.5 KiB", "953.7 MiB".
std::string formatBytes(std::int64_t n);

// True for the nine shelf, quarantine and upload channel types.
bool isUploadChannelTicket(std::string_view type);

}  // namespace torvex::repoworker
