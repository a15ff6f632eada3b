/*
 * Builds the encoded JSON answer to one batch request: a page of a client's repositories, with an
 * entry made from the v3 result of each. reservationBatch sets the time budget and the reader,
 * reservationBatchWith repeats attempts whose observation fence failed, and
 * reservationBatchAttempt holds the service working copy lock while attemptLocked does the work.
 * An attempt opens the fence before it reads state and confirms it after encoding, so a successful
 * answer has passed that confirmation. Nothing is carried from one attempt to the next: view,
 * scope and page are worked out anew.
 */
#include "internal/servertool/reservation_batch.hpp"

#include <algorithm>
#include <chrono>

#include "base/path.hpp"
#include "internal/servertool/autolock_projection.hpp"
#include "internal/servertool/serving_state_access.hpp"
#include "internal/servertool/serving_state_storage.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/reservation/v1/scope.hpp"

namespace torvex::servertool {
namespace {

namespace v1 = reservation::v1;

const base::Error errBatchAuthorityChanged =
    base::Error::New("reservation batch authority changed; refresh client view");
const base::Error errChunkOutsidePage = base::Error::New("reservation chunk outside authorized page");
const base::Error errBatchSource = base::Error::New("invalid reservation batch source");
const base::Error errBatchResponseLimit =
    base::Error::New("reservation batch response exceeds limit");

// Counts attempts, not repeats: three attempts have two waits between them, 100 ms and 200 ms.
constexpr int kBatchAttempts = 3;
// Shared by all attempts, their waits and the wait for the lock, since one context is passed
// through all of them.
constexpr auto kBatchBudget = std::chrono::seconds(45);
constexpr auto kBatchBackoff = std::chrono::milliseconds(100);

std::string knownVersion(const v1::BatchRequest& request, const std::string& repo_id) {
  // A repository the client did not list gives an empty version, not an error.
  auto it = request.known.find(repo_id);
  return it == request.known.end() ? std::string() : it->second;
}

base::Result<v1::BatchEntry> entryFor(const v1::BatchRequest& request, const v1::Result& result) {
  const std::string known = knownVersion(request, result.repo_id);
  // The chunk request is passed on only under the v2 batch schema.
  if (request.schema == v1::kBatchSchemaV2) {
    return v1::PagedBatchEntry(request.scope, known, request.chunk, result);
  }
  return v1::NewBatchEntry(request.scope, known, result);
}

// Steps under the service working copy lock.
base::Result<std::string> attemptLocked(const base::Context& ctx, const std::string& client_id,
                                        const BatchReadFunc& read,
                                        const serverconfig::Config& config,
                                        const v1::BatchRequest& request) {
  // Must come before the view is read: a change between an earlier read and a later fence would go
  // unnoticed by the confirmation at the end.
  base::Result<ObservationConfirm> confirm = stateObservationFence(config.Activation.Root);
  if (!confirm) return base::Fail(confirm.error());
  v1::Request selector;
  selector.schema = std::string(v1::kSchemaV2);
  base::Result<authorizedView> authorized =
      authorizedStateView(config.Activation.ServiceWorkingCopy, client_id, selector);
  if (!authorized) return base::Fail(authorized.error());
  const clientview::View& view = authorized->view;
  base::Result<std::string> scope = v1::ScopeDigest(config.ServerID, view, authorized->lists);
  if (!scope) return base::Fail(scope.error());
  // The client's digest must match the one computed from the current view. A new view generation
  // alone is enough to make it differ, and this error is not retried, because only the client can
  // refresh its view.
  if (*scope != request.scope) return base::Fail(errBatchAuthorityChanged);

  const std::vector<std::string> inventory = v1::BatchInventory(view);
  base::Result<v1::BatchPageResult> page = v1::BatchPage(inventory, request.after);
  if (!page) return base::Fail(page.error());
  std::vector<std::string> ids = page->ids;
  // A chunk request must name a repository of the page that `after` selects. The entries then
  // shrink to that one repository, while `next` and `repositories` still describe the page and the
  // whole inventory.
  if (request.chunk) {
    if (std::find(ids.begin(), ids.end(), request.chunk->repo_id) == ids.end()) {
      return base::Fail(errChunkOutsidePage);
    }
    ids = {request.chunk->repo_id};
  }

  v1::BatchResponse answer;
  answer.schema = request.schema;
  answer.server_id = config.ServerID;
  answer.client_id = client_id;
  answer.realm_id = view.realm_id;
  answer.scope = request.scope;
  answer.after = request.after;
  answer.next = page->next;
  answer.repositories = inventory;
  answer.chunk = request.chunk;
  for (const std::string& id : ids) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    base::Result<v1::Result> result = read(ctx, id);
    if (!result) return base::Fail(result.error());
    // One unsuitable result fails the whole batch, so a repository that is no longer active is
    // reported and not silently left out.
    if (result->repo_id != id || result->schema != v1::kSchemaV3 ||
        result->repository_state != "active") {
      return base::Fail(errBatchSource);
    }
    base::Result<v1::BatchEntry> entry = entryFor(request, *result);
    if (!entry) return base::Fail(entry.error());
    answer.entries.push_back(std::move(*entry));
  }
  base::Result<std::string> encoded = base::json::EncodeCompact(answer);
  if (!encoded) return base::Fail(encoded.error());
  if (encoded->size() > kMaxBatchResponseBytes) return base::Fail(errBatchResponseLimit);
  if (base::Error err = ctx.err()) return base::Fail(err);
  // Has to follow the last read. The error is passed up unchanged so that reservationBatchWith can
  // recognise errStateObservationChanged.
  if (base::Error changed = (*confirm)()) return base::Fail(changed);
  return encoded;
}

}  // namespace

base::Result<std::string> reservationBatchAttempt(const base::Context& ctx,
                                                  const std::string& client_id,
                                                  const BatchReadFunc& read,
                                                  const serverconfig::Config& config,
                                                  const v1::BatchRequest& request) {
  if (base::Error err = request.Validate()) return base::Fail(err);
  base::Result<std::string> answer = base::Fail(base::Error::New("reservation batch did not run"));
  base::Error locked = repoworker::WithFileLockContext(
      ctx, base::JoinPath(config.Activation.Root, ".service-wc.lock"), [&]() -> base::Error {
        // The attempt's own failure travels in `answer` and the callback reports success, so an
        // error in `locked` comes from the locking and not from the batch.
        answer = attemptLocked(ctx, client_id, read, config, request);
        return {};
      });
  if (locked) return base::Fail(locked);
  return answer;
}

base::Result<std::string> reservationBatchWith(const base::Context& ctx,
                                               const std::string& client_id,
                                               const BatchReadFunc& read,
                                               const serverconfig::Config& config,
                                               const v1::BatchRequest& request) {
  base::Error last;
  for (int attempt = 0; attempt < kBatchAttempts; ++attempt) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    if (attempt > 0) {
      if (base::Error err = ctx.wait_for(kBatchBackoff * attempt)) return base::Fail(err);
    }
    base::Result<std::string> answer = reservationBatchAttempt(ctx, client_id, read, config, request);
    if (answer) return answer;
    // Only a changed observation is worth another attempt; a refused scope, cursor or chunk goes
    // back at once.
    if (!answer.error().is(errStateObservationChanged)) return answer;
    last = answer.error();
  }
  return base::Fail(last);
}

base::Result<std::string> reservationBatch(const std::string& config_path,
                                           const std::string& client_id,
                                           const std::string& projection_dir,
                                           const serverconfig::Config& config,
                                           const v1::BatchRequest& request) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBatchBudget);
  BatchReadFunc read = [&](const base::Context& c,
                           const std::string& repo_id) -> base::Result<v1::Result> {
    v1::Request selector;
    selector.schema = std::string(v1::kSchemaV3);
    selector.repo_id = repo_id;
    selector.include_storage_write = true;
    base::Result<v1::Result> result =
        refreshAutolockProjection(c, client_id, projection_dir, config, selector);
    // Storage write data is added only to a successful result; a failed refresh is returned as it
    // is.
    if (result) attachStorageWrite(config_path, selector, *result, config);
    return result;
  };
  base::Result<std::string> answer = reservationBatchWith(ctx, client_id, read, config, request);
  cancel();
  return answer;
}

}  // namespace torvex::servertool
