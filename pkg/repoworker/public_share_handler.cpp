// The public share tickets: the payload decoded, the service called, and
// its answer turned into the request's one result.
#include "pkg/control/v1/public_shares.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

namespace {

// Fills the receipt's repository name from the session's view: the first
// repository with the receipt's id, else none.
void nameReceipt(const Session& session, v1::PublicShareResult& result) {
  // A result without a receipt has no repository id to look up and is left as it is.
  if (!result.state_receipt) return;
  for (const clientview::Repository& repo : session.Repositories) {
    if (repo.repo_id == result.state_receipt->repo_id) {
      result.state_receipt->repo_display_name = repo.display_name;
      return;
    }
  }
}

}  // namespace

// Listing answers directly on success. The other operations leave their outcome in `changed`, and
// the code after the branches maps it to a result. A payload that does not decode, or an unknown
// ticket type, is returned as the Answer's error beside an empty result, not as a failure of the
// ticket.
Answer Worker::publicShare(const base::Context& ctx, const Session& session,
                           const v1::Ticket& ticket) const {
  if (!PublicShares)
    return failure(ticket, "PUBLIC_SHARE_UNAVAILABLE", "public shares are unavailable");
  // Each service call below gets the realm from the session, never from the payload.
  const std::string& realm = session.RealmID;
  const std::string& operation = ticket.operation_id;

  base::Result<v1::PublicShareResult> changed;
  bool include_state = false;
  if (ticket.type == v1::kListPublicShares) {
    v1::ListPublicSharesPayload payload;
    if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
      return {v1::Result{}, err};
    }
    base::Result<std::vector<v1::PublicShareSummary>> listed =
        PublicShares->List(ctx, realm, payload.repo_id);
    // A failed listing is moved into `changed` so that it gets the same rejected-or-retry
    // treatment as the other operations.
    if (!listed) changed = base::Fail(listed.error());
    if (listed) {
      v1::ListPublicSharesResult result;
      result.shares = *std::move(listed);
      // Invitation messages leave the worker only when the request asked for them. The flag below
      // likewise needs both the request and the service's consent, so it is false for a plain
      // listing.
      if (!payload.include_invitations) {
        for (v1::PublicShareSummary& s : result.shares) s.invitation_message.clear();
      }
      result.can_manage_invitations =
          payload.include_invitations && PublicShares->CanManageInvitations();
      return savedSuccess(ticket, result);
    }
  } else if (ticket.type == v1::kCreatePublicShare) {
    v1::CreatePublicSharePayload payload;
    if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
      return {v1::Result{}, err};
    }
    include_state = payload.include_state;
    changed = PublicShares->Create(ctx, operation, realm, payload);
  } else if (ticket.type == v1::kUpdatePublicShare) {
    v1::UpdatePublicSharePayload payload;
    if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
      return {v1::Result{}, err};
    }
    include_state = payload.include_state;
    changed = PublicShares->Update(ctx, operation, realm, payload.channel_id, payload,
                                   payload.keep_password);
  } else if (ticket.type == v1::kRevokePublicShare || ticket.type == v1::kDeletePublicShare) {
    v1::RevokePublicSharePayload payload;
    if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
      return {v1::Result{}, err};
    }
    include_state = payload.include_state;
    // Both ticket types carry the same payload, so only the type decides which call is made.
    changed = ticket.type == v1::kRevokePublicShare
                  ? PublicShares->Revoke(ctx, realm, payload.channel_id)
                  : PublicShares->Delete(ctx, realm, payload.channel_id);
  } else {
    return {v1::Result{}, base::Error::New("unsupported public share ticket")};
  }

  // A rejection is final and hides the service's reason behind a fixed text. Any other error is
  // reported as retryable, with its own text.
  if (!changed) {
    if (changed.error().is(ErrPublicShareRejected)) {
      return failure(ticket, "PUBLIC_SHARE_REJECTED", "public share request was rejected");
    }
    return retryable(ticket, "PUBLIC_SHARE_RETRY", changed.error().text());
  }
  if (include_state) {
    nameReceipt(session, *changed);
  } else {
    // Drops a receipt the service may have returned although the request did not ask for state.
    changed->state_receipt.reset();
  }
  return savedSuccess(ticket, *changed);
}

}  // namespace torvex::repoworker
