#include "pkg/repoworker/lock_release_projection.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/files.hpp"
#include "base/path.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/service_publisher.hpp"

namespace torvex::repoworker {
namespace {

struct LoadedView {
  std::string path;
  clientview::View view;
};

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
  return publishLockRelease(ctx, false, false, record);
}

base::Error ServicePublisher::publishLockRelease(const base::Context& ctx, bool remove,
                                                 bool allow_missing,
                                                 const LockReleaseRecord& record) const {
  if (!base::IsAbsolute(ServiceWC) || !Runner) {
    return base::Error::New("lock release projector is incomplete");
  }
  if (base::Error err = record.Validate()) return err;

  const std::string clients = base::JoinPath(base::CleanPath(ServiceWC), "clients");
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(clients);
  if (!entries) return entries.error();
  std::vector<LoadedView> views;
  std::map<std::string, std::string> aliases;
  for (const base::DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    std::string path = clients + "/" + e.name + "/view.json";
    base::Result<clientview::View> view = clientview::Load(path);
    if (!view) {
      if (view.error().is(base::ErrNotExist)) continue;
      return view.error();
    }
    if (!view->realm_alias.empty()) {
      auto [it, inserted] = aliases.emplace(view->realm_id, view->realm_alias);
      if (!inserted && it->second != view->realm_alias) {
        return base::Error::New("lock release projection found conflicting realm aliases");
      }
    }
    views.push_back({std::move(path), std::move(*view)});
  }

  if (!allow_missing) {
    auto has = [&](const std::string& client) {
      return std::any_of(views.begin(), views.end(),
                         [&](const LoadedView& v) { return v.view.client_id == client; });
    };
    if (!has(record.requester_client_id) || !has(record.holder_client_id)) {
      return base::Error::New("lock release projection target is missing");
    }
  }

  auto alias_of = [&](const std::string& realm) -> std::string {
    auto it = aliases.find(realm);
    return it == aliases.end() ? std::string() : it->second;
  };
  const base::Time at = now();
  std::vector<std::string> targets;
  for (LoadedView& loaded : views) {
    clientview::View& view = loaded.view;
    std::optional<std::string> role;
    // A view without the repository may hold no entry about it.
    if (!remove && Lists(view, record.repo_id)) {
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

    bool changed = false;
    bool present = false;
    std::vector<clientview::LockReleaseRequest> next;
    next.reserve(view.lock_release_requests.size() + 1);
    for (clientview::LockReleaseRequest& entry : view.lock_release_requests) {
      if (entry.request_id != record.request_id) {
        next.push_back(std::move(entry));
        continue;
      }
      if (!role) {
        changed = true;
        continue;
      }
      present = true;
      if (!(entry == wanted)) changed = true;
      next.push_back(wanted);
    }
    if (role && !present) {
      next.push_back(wanted);
      changed = true;
    }
    view.lock_release_requests = std::move(next);

    if (changed) {
      std::sort(view.lock_release_requests.begin(), view.lock_release_requests.end(),
                [](const clientview::LockReleaseRequest& a, const clientview::LockReleaseRequest& b) {
                  if (a.created_at != b.created_at) return a.created_at < b.created_at;
                  return a.request_id < b.request_id;
                });
      view.generation += 1;
      view.generated_at = at;
      base::Result<bool> stored = clientview::StoreIfNewer(loaded.path, view);
      if (!stored) return stored.error();
    }
    if (changed || role || remove) targets.push_back(loaded.path);
  }
  return Runner->Publish(ctx, targets, "torvex: project lock release " + record.request_id);
}

}  // namespace torvex::repoworker
