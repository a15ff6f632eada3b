// The realm removal and repository recovery handlers of the worker.
#include "pkg/control/v1/realm.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

namespace {

// Copies the manifest field by field into the control protocol's own type, with the archives in
// their given order. A field added to RecoveryManifest reaches the client only once it is copied
// here too.
v1::RealmRecoveryManifest ControlForm(const RecoveryManifest& m) {
  v1::RealmRecoveryManifest out;
  out.schema = m.schema;
  out.operation_id = m.operation_id;
  out.realm_id = m.realm_id;
  for (const RecoveryArchive& a : m.archives) {
    out.archives.push_back(v1::RealmRecoveryArchive{a.archive_id, a.repo_id, a.sha256, a.size});
  }
  out.download_until = m.download_until;
  out.admin_grace_until = m.admin_grace_until;
  out.created_at = m.created_at;
  return out;
}

}  // namespace

// Hands the removal request to the service and reports the scope it recorded. The counts are the
// lengths of the id lists in the returned record, so two client ids and one owned repository give
// 2 and 1.
Answer Worker::requestRealmRemoval(const base::Context& ctx, const Session& session,
                                   const v1::Ticket& ticket) const {
  v1::RealmRemoveRequestPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  base::Result<RealmRemovalRecord> record = RealmRemoval->Request(
      ctx, session, ticket.operation_id,
      RealmRemovalRequest{payload.notification_email, payload.erasure_requested,
                          payload.recovery_public_key});
  // A service failure is answered for a retry and not saved, so the operation can still succeed
  // later.
  if (!record) return retryable(ticket, "REALM_REMOVE_REQUEST_RETRY", record.error().text());
  v1::RealmRemoveRequestResult body;
  body.expires_at = base::FormatRFC3339(record->expires_at);
  body.active_client_count = static_cast<std::int64_t>(record->scope.ClientIDs.size());
  body.owned_repository_count = static_cast<std::int64_t>(record->scope.OwnedRepoIDs.size());
  body.foreign_grant_count = static_cast<std::int64_t>(record->scope.ForeignGrantRepoIDs.size());
  body.admin_contact = RecoveryAdminContact;
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

// Passes the code from the payload to the service and reports the state and the recovery manifest
// it returns. The operation is bound to its request here, after the service has accepted the code,
// so a wrong code leaves it free for a later request with the right one.
Answer Worker::confirmRealmRemoval(const base::Context& ctx, const Session& session,
                                   const v1::Ticket& ticket) const {
  v1::RealmRemoveConfirmPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  auto confirmed = RealmRemoval->Confirm(ctx, session, ticket.operation_id, payload.otp);
  if (!confirmed) return retryable(ticket, "REALM_REMOVE_CONFIRM_RETRY", confirmed.error().text());
  const auto& [record, manifest] = *confirmed;
  v1::RealmRemoveConfirmResult body;
  body.state = record.state;
  body.manifest = ControlForm(manifest);
  body.admin_contact = RecoveryAdminContact;
  body.erasure_requested = record.request.erasure_requested;
  body.erasure_max_days = DataErasureMaxDays;
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
  if (err) return {result, err};
  // Binding comes before saving: when another request already holds the operation, the error goes
  // back and no result is written.
  if (base::Error bound = Store->Bind(ticket, session)) return {v1::Result{}, bound};
  return {result, Store->Save(result)};
}

// Gives the service the repository id and the recovery key from the payload and answers with the
// manifest alone. On failure nothing is saved, so the same ticket can be sent again once the cause
// is gone.
Answer Worker::prepareRepositoryRecovery(const base::Context& ctx, const Session& session,
                                         const v1::Ticket& ticket) const {
  v1::PrepareRepositoryRecoveryPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  base::Result<RecoveryManifest> manifest = RepositoryRecovery->Prepare(
      ctx, session, ticket.operation_id, payload.repo_id, payload.recovery_public_key);
  if (!manifest) return retryable(ticket, "REPOSITORY_RECOVERY_RETRY", manifest.error().text());
  v1::PrepareRepositoryRecoveryResult body;
  body.manifest = ControlForm(*manifest);
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

}  // namespace torvex::repoworker
