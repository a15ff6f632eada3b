/*
 * Serves client views and directory listings from maps keyed by path, going to disk only when the
 * key has no entry yet.
 */
#include "pkg/repoworker/client_view_cache.hpp"

#include <utility>

namespace torvex::repoworker {
namespace {

// What `read` gives for `key`, read at most once while it succeeds.
template <class T, class Read>
base::Result<std::shared_ptr<const T>> Cached(std::map<std::string, std::shared_ptr<const T>>& cache,
                                              const std::string& key, Read read) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  base::Result<T> value = read();
  if (!value) return base::Fail(value.error());
  auto shared = std::make_shared<const T>(std::move(*value));
  cache.emplace(key, shared);
  // Map and caller share ownership of one immutable object, so a view already handed out stays
  // usable after Forget erases its entry.
  return shared;
}

}  // namespace

base::Result<std::shared_ptr<const clientview::View>> ClientViewCache::Load(
    const std::string& path) {
  return Cached(views_, path, [&] { return clientview::Load(path); });
}

base::Result<std::shared_ptr<const std::vector<base::DirEntry>>> ClientViewCache::ReadDir(
    const std::string& dir) {
  return Cached(dirs_, dir, [&] { return base::ReadDir(dir); });
}

}  // namespace torvex::repoworker
