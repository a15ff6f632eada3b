/*
 * Brings the client views in line with a lock release record and commits the views that changed in
 * one Runner call. It loads the views and checks aliases and participants before writing, so a
 * failure there leaves the files as they were. For each view it then works out which entry, if
 * any, the view should hold, and stores only those that differ. The handlers reach this through
 * PublisherLockProjector, while callers that remove entries or share a cache use
 * publishLockRelease directly.
 */
#include "pkg/repoworker/lock_release_projection.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/files.hpp"
#include "base/path.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/client_view_cache.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {
namespace {

// The path serves both as the place to store the view and as the commit target. The view itself
// may be shared with a cache, so it is copied before a change.
struct LoadedView {
  std::string path;
  std::shared_ptr<const clientview::View> view;
};

// Only the id counts; an entry's access and state play no part.
bool Lists(const clientview::View& view, const std::string& repo_id) {
  return std::any_of(view.repositories.begin(), view.repositories.end(),
                     [&](const clientview::Repository& r) { return r.repo_id == repo_id; });
}

}  // namespace

base::Error PublisherLockProjector::PublishLockRelease(const base::Context& ctx,
                                                      const LockReleaseRecord& record) const {
  return publisher_->PublishLockRelease(ctx, record);
}

base::Error ServicePublisher::PublishLockRelease(const base::Context& ctx,
                                                 const LockReleaseRecord& record) const {
  // The two flags are remove and allow_missing: entries are written, and both participants must
  // have a view.
  return publishLockRelease(ctx, false, false, record);
}

// With remove set, the request's entry is dropped from every loaded view; with allow_missing, a
// participant without a view is passed over instead of failing the call. A null cache makes the
// call read with one of its own. Calling again with the same record changes nothing.
base::Error ServicePublisher::publishLockRelease(const base::Context& ctx, bool remove,
                                                 bool allow_missing,
                                                 const LockReleaseRecord& record,
                                                 ClientViewCache* cache) const {
  if (!base::IsAbsolute(ServiceWC) || !Runner) {
    return base::Error::New("lock release projector is incomplete");
  }
  if (base::Error err = record.Validate()) return err;

  ClientViewCache uncached;
  ClientViewCache& views_read = cache ? *cache : uncached;
  const std::string clients = base::JoinPath(base::CleanPath(ServiceWC), "clients");
  base::Result<std::shared_ptr<const std::vector<base::DirEntry>>> entries =
      views_read.ReadDir(clients);
  if (!entries) return entries.error();
  std::vector<LoadedView> views;
  // Collected from all views, not just the participants', so one view's alias serves its whole
  // realm. Two views of a realm that disagree, say owner-team and other-name, fail the whole
  // projection, removal included.
  std::map<std::string, std::string> aliases;
  for (const base::DirEntry& e : **entries) {
    if (!e.is_dir) continue;
    std::string path = clients + "/" + e.name + "/view.json";
    base::Result<std::shared_ptr<const clientview::View>> view = views_read.Load(path);
    if (!view) {
      // A client directory without a view.json is skipped; another read error ends the projection,
      // since the view might hold an entry.
      if (view.error().is(base::ErrNotExist)) continue;
      return view.error();
    }
    if (!(*view)->realm_alias.empty()) {
      auto [it, inserted] = aliases.emplace((*view)->realm_id, (*view)->realm_alias);
      if (!inserted && it->second != (*view)->realm_alias) {
        return base::Error::New("lock release projection found conflicting realm aliases");
      }
    }
    views.push_back({std::move(path), std::move(*view)});
  }

  if (!allow_missing) {
    auto has = [&](const std::string& client) {
      return std::any_of(views.begin(), views.end(),
                         [&](const LoadedView& v) { return v.view->client_id == client; });
    };
    if (!has(record.requester_client_id) || !has(record.holder_client_id)) {
      return base::Error::New("lock release projection target is missing");
    }
  }

  // A realm with no known alias gives an empty string and does not stop the projection.
  auto alias_of = [&](const std::string& realm) -> std::string {
    auto it = aliases.find(realm);
    return it == aliases.end() ? std::string() : it->second;
  };
  // Taken once, so the views changed by this call carry the same time.
  const base::Time at = now();
  std::vector<std::string> targets;
  for (const LoadedView& loaded : views) {
    const clientview::View& view = *loaded.view;
    // No role means that the view must not hold the request. This covers removal, clients that
    // take no part, a former holder after the record names a new one, and views that no longer
    // list the repository.
    std::optional<std::string> role;
    // A view without the repository may hold no entry about it.
    if (!remove && Lists(view, record.repo_id)) {
      // The requester is tested first, so a client named on both sides gets the requester's entry.
      if (view.client_id == record.requester_client_id) {
        role = "requester";
      } else if (view.client_id == record.holder_client_id) {
        role = "holder";
      }
    }
    clientview::LockReleaseRequest wanted;
    wanted.request_id = record.request_id;
    wanted.repo_id = record.repo_id;
    wanted.path = record.path;
    wanted.observed_lock_id = record.observed_lock_id;
    wanted.state = record.state;
    wanted.created_at = record.created_at;
    wanted.updated_at = record.updated_at;
    wanted.expires_at = record.expires_at;
    if (role) {
      wanted.role = *role;
      wanted.counterparty_realm_alias = alias_of(*role == "requester" ? record.holder_realm_id
                                                                      : record.requester_realm_id);
    }

    // A view holds at most one entry per request id.
    const auto& listed = view.lock_release_requests;
    const auto entry =
        std::find_if(listed.begin(), listed.end(), [&](const clientview::LockReleaseRequest& e) {
          return e.request_id == record.request_id;
        });
    // With a role, a missing or differing entry counts as a change; without one, an entry still
    // present does. A requester whose stored entry equals wanted is therefore left alone.
    const bool changed = role ? entry == listed.end() || !(*entry == wanted) : entry != listed.end();
    // A view left as the working copy holds it has nothing to commit, and
    // the commit would cost the most of the projection: each sweep projects
    // every stored request.
    if (!changed) continue;

    clientview::View next = view;
    auto& requests = next.lock_release_requests;
    // entry points into the old view's vector and cannot be used on the copy, so its offset is
    // carried over: the third entry becomes begin() + 2, and not found becomes end().
    const auto at_entry = requests.begin() + (entry - listed.begin());
    if (!role) {
      requests.erase(at_entry);
    } else if (at_entry != requests.end()) {
      *at_entry = wanted;
    } else {
      requests.push_back(wanted);
    }
    // Ties on created_at are settled by request id, so the order in the file does not depend on
    // the order of projection.
    std::sort(requests.begin(), requests.end(),
              [](const clientview::LockReleaseRequest& a, const clientview::LockReleaseRequest& b) {
                if (a.created_at != b.created_at) return a.created_at < b.created_at;
                return a.request_id < b.request_id;
              });
    // Views count separately: a change takes this one from 4 to 5, say, while views skipped above
    // keep their number.
    next.generation += 1;
    next.generated_at = at;
    // Dropped before the store, so a shared cache cannot go on serving the view as it was before
    // this change.
    views_read.Forget(loaded.path);
    base::Result<bool> stored = clientview::StoreIfNewer(loaded.path, next);
    if (!stored) return stored.error();
    targets.push_back(loaded.path);
  }
  // Without a changed view the Runner is not called at all, so no empty commit is attempted.
  if (targets.empty()) return {};
  return Runner->Publish(ctx, targets, "torvex: project lock release " + record.request_id);
}

}  // namespace torvex::repoworker
