// The shelf, quarantine and upload channel tickets: the payload decoded,
// the service called, and its answer turned into the request's one result.
#include <variant>

#include "pkg/control/v1/upload_channels.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

namespace {

// What a successful call answers; a fetch is not saved.
using Success =
    std::variant<v1::UploadChannelResult, v1::ListUploadChannelsResult, v1::ListShelfResult,
                 v1::ListQuarantineResult, v1::HideQuarantineResult, v1::FetchQuarantineResult>;

// Puts a service answer into the shared Success variant. The caller names T, which picks the
// alternative, while U is deduced from the answer. An error passes through as it is, so the later
// check for ErrUploadChannelRejected still recognises it.
template <class T, class U>
base::Result<Success> widen(base::Result<U> answer) {
  if (!answer) return base::Fail(answer.error());
  return Success(T(*std::move(answer)));
}

}  // namespace

// The ticket type picks a branch, each branch either fills answer or returns, and the tail turns
// answer into the result. A set error in the second half of the returned Answer means there is no
// result at all, as for an undecodable payload or an unknown type. Failures of the service come
// back as results instead.
Answer Worker::uploadChannel(const base::Context& ctx, const Session& session,
                             const v1::Ticket& ticket) const {
  // Comes before the type and the payload are looked at, so without a service even a malformed or
  // unknown ticket gets this answer.
  if (!UploadChannels) {
    return failure(ticket, "UPLOAD_CHANNEL_UNAVAILABLE", "upload channels are unavailable");
  }
  // Each service call below takes its realm from the session and not from the payload, so a ticket
  // cannot pick another realm by naming one.
  const std::string& realm = session.RealmID;
  const std::string& operation = ticket.operation_id;
  const UploadChannelService& service = *UploadChannels;
  auto decode = [&](auto& payload) { return v1::DecodePayload(ticket.payload.text, payload); };

  base::Result<Success> answer;
  if (ticket.type == v1::kListShelf) {
    v1::ListShelfPayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    // This call answers with a pair, which widen cannot turn into a ListShelfResult by itself, so
    // the two halves are moved in by hand.
    base::Result<std::pair<std::string, std::vector<v1::ShelfItem>>> shelf =
        service.ListShelf(ctx, realm, payload.channel_id);
    if (!shelf) {
      answer = base::Fail(shelf.error());
    } else {
      answer = Success(v1::ListShelfResult{std::move(shelf->first), std::move(shelf->second)});
    }
  } else if (ticket.type == v1::kHideQuarantine) {
    v1::HideQuarantinePayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    base::Result<std::string> hidden = service.HideQuarantine(ctx, realm, payload.upload_id);
    if (!hidden) {
      answer = base::Fail(hidden.error());
    } else {
      answer = Success(v1::HideQuarantineResult{*std::move(hidden)});
    }
  } else if (ticket.type == v1::kListQuarantine) {
    // No payload is decoded here because the call needs nothing but the realm.
    answer = widen<v1::ListQuarantineResult>(service.ListQuarantine(ctx, realm));
  } else if (ticket.type == v1::kFetchQuarantine) {
    v1::FetchQuarantinePayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    answer =
        widen<v1::FetchQuarantineResult>(service.FetchQuarantine(ctx, realm, payload.upload_id));
  } else if (ticket.type == v1::kListUploadChannels) {
    v1::ListUploadChannelsPayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    base::Result<v1::ListUploadChannelsResult> listed =
        service.List(ctx, realm, payload.authority_repo_id);
    // The invitation texts are blanked after the service has answered and before savedSuccess sees
    // the listing, so they are missing from the saved result too. The flag becomes false even when
    // the service said true.
    if (listed && !payload.include_invitations) {
      listed->can_manage_invitations = false;
      for (v1::UploadChannelSummary& s : listed->channels) s.invitation_message.clear();
    }
    answer = widen<v1::ListUploadChannelsResult>(std::move(listed));
  } else if (ticket.type == v1::kCreateUploadChannel) {
    v1::CreateUploadChannelPayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    answer = widen<v1::UploadChannelResult>(service.Create(ctx, operation, realm, payload));
  } else if (ticket.type == v1::kUpdateUploadChannel) {
    v1::UpdateUploadChannelPayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    answer = widen<v1::UploadChannelResult>(
        service.Update(ctx, operation, realm, payload.channel_id, payload));
  } else if (ticket.type == v1::kRevokeUploadChannel || ticket.type == v1::kDeleteUploadChannel) {
    // Revoking and deleting share one payload type, so the ticket type is looked at again to
    // choose the call.
    v1::RevokeUploadChannelPayload payload;
    if (base::Error err = decode(payload)) return {v1::Result{}, err};
    answer = widen<v1::UploadChannelResult>(ticket.type == v1::kRevokeUploadChannel
                                                ? service.Revoke(ctx, realm, payload.channel_id)
                                                : service.Delete(ctx, realm, payload.channel_id));
  } else {
    return {v1::Result{}, base::Error::New("unsupported upload channel ticket")};
  }

  if (!answer) {
    // A rejection gets a fixed text, so the service's own reason does not reach the requester.
    // Other errors are passed on with their text as retryable.
    if (answer.error().is(ErrUploadChannelRejected)) {
      return failure(ticket, "UPLOAD_CHANNEL_REJECTED", "upload channel request was rejected");
    }
    return retryable(ticket, "UPLOAD_CHANNEL_RETRY", answer.error().text());
  }
  if (const auto* fetched = std::get_if<v1::FetchQuarantineResult>(&*answer)) {
    // The file itself is handed out as a read, never kept under the
    // operation: a stored copy would outlive the entry's purge and the
    // trash budget, and a repeat after the purge must find it gone.
    return v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, *fetched,
                                now());
  }
  // The lambda must compile for each alternative of Success, but a fetched file has already
  // returned above and does not reach it.
  return std::visit([&](const auto& payload) { return savedSuccess(ticket, payload); }, *answer);
}

}  // namespace torvex::repoworker
