// DELETE_REPOSITORY: the generic deletion check of the service authority,
// then the backend's staged deletion, answered with the archive's retention.
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/repository_ownership_unix.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

// Authorisation comes before the backend call, so a refused repository is not touched. Without a
// GenericDelete check the request goes straight to the backend.
Answer Worker::deleteRepository(const base::Context& ctx, const Session& session,
                                const v1::Ticket& ticket) const {
  v1::DeleteRepositoryPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  if (!Backend) return {v1::Result{}, base::Error::New("repository backend is required")};
  if (GenericDelete) {
    if (base::Error err = GenericDelete->AuthorizeGenericDelete(ctx, payload.repo_id,
                                                                session.RealmID)) {
      // Special purpose and existing upload channels are conditions a plain retry won't clear, so
      // they are failures with their own codes; other authorisation errors are retryable.
      if (err.is(ErrSpecialPurposeDeletion)) {
        return failure(ticket, "DELETE_REPOSITORY_SPECIAL_PURPOSE", err.text());
      }
      if (err.is(ErrRepositoryHasUploadChannels)) {
        return failure(ticket, "DELETE_REPOSITORY_HAS_UPLOAD_CHANNELS", err.text());
      }
      return retryable(ticket, "DELETE_REPOSITORY_RETRY", err.text());
    }
  }
  base::Result<base::Time> retain =
      Backend->Delete(ctx, ticket.operation_id, session.RealmID, payload.repo_id);
  if (!retain) {
    // A foreign-owned file needs an administrator to change its owner, so it is a failure whose
    // text names the file and the repair command. The pointer refers into the error held by retain
    // and is used while that lives.
    if (const auto* foreign = retain.error().as<RepositoryOwnershipError>()) {
      return failure(ticket, "DELETE_REPOSITORY_OWNERSHIP", foreign->Error());
    }
    return retryable(ticket, "DELETE_REPOSITORY_RETRY", retain.error().text());
  }
  auto [result, err] = v1::NewSuccessResult(
      ticket.operation_id, ticket.request_id, ticket.type,
      v1::DeleteRepositoryResult{payload.repo_id, base::FormatRFC3339(*retain)}, now());
  // A result that couldn't be built is returned with its error and is not saved.
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

}  // namespace torvex::repoworker
