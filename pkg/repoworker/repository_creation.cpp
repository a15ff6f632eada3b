// The creation road's last two steps: the repository itself, and its
// activation once the client's first commit is in; and the load of a
// client's dump into a repository it created.
#include "base/strings.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

// Separates two kinds of trouble: an undecodable payload, a missing backend or an incomplete reply
// comes back as an error beside an empty result, while a failed creation becomes a retryable
// answer. A success is saved before it is returned.
Answer Worker::createRepository(const base::Context& ctx, const Session& session,
                                const v1::Ticket& ticket) const {
  v1::CreateRepositoryPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  if (!Backend) return {v1::Result{}, base::Error::New("repository backend is required")};
  base::Result<Repository> repo = Backend->Create(ctx, ticket.operation_id, session.RealmID,
                                                  std::string(base::TrimSpace(payload.name)));
  if (!repo) return retryable(ticket, "CREATE_REPOSITORY_RETRY", repo.error().text());
  // Checked before the result is built, so a success without an id or URL is never stored.
  if (base::IsBlank(repo->RepoID) || base::IsBlank(repo->URL)) {
    return {v1::Result{}, base::Error::New("backend returned incomplete repository")};
  }
  auto [result, err] = v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type,
                                            v1::CreateRepositoryResult{repo->RepoID, repo->URL},
                                            now());
  if (err) return {result, err};
  // If saving fails, the caller gets the finished result together with the save error.
  return {result, Store->Save(result)};
}

// The order is activate, save the result, release the reservation. A failed activation or save
// leaves the reservation held; a failed release is reported although the success is already
// stored.
Answer Worker::activate(const base::Context& ctx, const Session& session,
                        const v1::Ticket& ticket) const {
  v1::InitialCommitPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  if (!Activator) return {v1::Result{}, base::Error::New("repository activator is required")};
  if (base::Error err = Activator->Activate(ctx, payload.repo_id, session.RealmID)) {
    return retryable(ticket, "INITIAL_COMMIT_RETRY", err.text());
  }
  auto [result, err] = v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type,
                                            v1::InitialCommitResult{true}, now());
  if (err) return {result, err};
  if (base::Error saved = Store->Save(result)) return {result, saved};
  // Optional: a worker without reservations is done once the result is saved.
  if (Reservations) {
    if (base::Error released = Reservations->Release(ticket.operation_id)) {
      return {result, released};
    }
  }
  return {result, {}};
}

// The loader is checked before the payload is decoded, so a worker without one answers
// "unavailable" even to a malformed payload.
Answer Worker::loadRepositoryDump(const base::Context& ctx, const Session& session,
                                  const v1::Ticket& ticket) const {
  if (!DumpLoader) {
    return failure(ticket, "LOAD_REPOSITORY_DUMP_UNAVAILABLE",
                   "repository dump loading is not configured on this worker");
  }
  v1::LoadRepositoryDumpPayload payload;
  if (base::Error err = v1::DecodePayload(ticket.payload.text, payload)) {
    return {v1::Result{}, err};
  }
  base::Result<LoadedDump> loaded =
      DumpLoader->Load(ctx, session.RealmID, payload.repo_id, ticket.operation_id,
                       payload.apply_current_ignore_policy, payload.keep_last_revisions);
  // Answered as a failure, not as retryable, unlike a failed creation or activation above.
  if (!loaded) return failure(ticket, "LOAD_REPOSITORY_DUMP_FAILED", loaded.error().text());
  v1::LoadRepositoryDumpResult body;
  // The repository id is echoed from the request; the UUIDs, revision range and tool versions come
  // from the loader's report.
  body.repo_id = payload.repo_id;
  body.old_uuid = loaded->OldUUID;
  body.new_uuid = loaded->NewUUID;
  body.source_revision_range = loaded->SourceRevisionRange;
  body.tool_versions = loaded->ToolVersions;
  auto [result, err] =
      v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type, body, now());
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

}  // namespace torvex::repoworker
