// The creation road's last two steps: the repository itself, and its
// activation once the client's first commit is in.
#include "base/strings.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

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
  if (base::IsBlank(repo->RepoID) || base::IsBlank(repo->URL)) {
    return {v1::Result{}, base::Error::New("backend returned incomplete repository")};
  }
  auto [result, err] = v1::NewSuccessResult(ticket.operation_id, ticket.request_id, ticket.type,
                                            v1::CreateRepositoryResult{repo->RepoID, repo->URL},
                                            now());
  if (err) return {result, err};
  return {result, Store->Save(result)};
}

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
  if (Reservations) {
    if (base::Error released = Reservations->Release(ticket.operation_id)) {
      return {result, released};
    }
  }
  return {result, {}};
}

}  // namespace torvex::repoworker
