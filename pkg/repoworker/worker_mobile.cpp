/*
 * Handles two kinds of ticket: one mints a mobile pairing code for the session's realm, the other
 * detaches the session's client. Both ask a service, wrap its answer in a success result that
 * carries the ticket's ids, and save that result so that a repeat can be answered from the store.
 */
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

Answer Worker::mobilePairing(const Session& session, const v1::Ticket& ticket) const {
  if (Demo) return failure(ticket, "DEMO_POLICY", "a demo server allows one activation per realm");
  std::vector<MobilePairingRepoGrant> grants;
  grants.reserve(session.Repositories.size());
  for (const clientview::Repository& r : session.Repositories) {
    grants.push_back({r.repo_id, r.access, r.attachment_policy});
  }
  base::Result<std::pair<std::string, base::Time>> pairing =
      MobilePairing->CreatePairing(session.RealmID, grants);
  if (!pairing) return failure(ticket, "MOBILE_PAIRING_FAILED", pairing.error().text());
  // The code is stored with the result: a repeat must hand out the same one.
  v1::MobilePairingResult body{pairing->first, base::FormatRFC3339(pairing->second)};
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
  // A result that could not be built goes back with its error, before anything is saved.
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

Answer Worker::detachClient(const base::Context& ctx, const Session& session,
                            const v1::Ticket& ticket) const {
  base::Result<std::int64_t> revision = ClientDetacher->DetachClient(ctx, session.ClientID);
  // A failed detach is answered for a retry and not saved, so the same ticket can run again and
  // succeed.
  if (!revision) return retryable(ticket, "CLIENT_DETACH_RETRY", revision.error().text());
  auto [result, err] = v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type,
                                            v1::ClientDeactivateResult{*revision}, now());
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

}  // namespace torvex::repoworker
