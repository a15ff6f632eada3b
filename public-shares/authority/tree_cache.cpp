/*
 * Holds a bounded number of tree listings under one mutex, in two structures that must agree: a
 * map from key to listing and a vector of the same keys in order of use. Lookups and inserts hold
 * the lock for their whole work, so no thread sees a key in one structure and not in the other.
 * The free functions forward to the methods when there is a cache.
 */
#include "public-shares/authority/tree_cache.hpp"

#include <algorithm>

namespace torvex::publicshares::authority {

namespace {

// Linear in the number of entries, for the search and for the shift after the erase.
void MoveToBack(std::vector<treeCacheKey>& order, const treeCacheKey& key) {
  auto it = std::find(order.begin(), order.end(), key);
  if (it != order.end()) order.erase(it);
  order.push_back(key);
}

}  // namespace

std::optional<std::vector<TreeObject>> TreeCache::get(const std::string& repo_id,
                                                      const std::string& source_root,
                                                      std::int64_t revision) {
  treeCacheKey key{repo_id, source_root, revision};
  std::lock_guard lock(mu);
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  MoveToBack(order, key);
  return it->second;
}

void TreeCache::put(const std::string& repo_id, const std::string& source_root,
                    std::int64_t revision, const std::vector<TreeObject>& listing) {
  treeCacheKey key{repo_id, source_root, revision};
  std::lock_guard lock(mu);
  // Replacement comes before eviction: a known key needs no new room, so a full cache loses
  // nothing.
  if (auto it = entries.find(key); it != entries.end()) {
    it->second = listing;
    MoveToBack(order, key);
    return;
  }
  // With limit 2 and two entries, 2 >= 2 drops the front key before the insert. The second
  // condition keeps front() off an empty vector.
  while (entries.size() >= limit && !order.empty()) {
    entries.erase(order.front());
    order.erase(order.begin());
  }
  entries.emplace(key, listing);
  order.push_back(std::move(key));
}

std::size_t TreeCache::size() {
  std::lock_guard lock(mu);
  return entries.size();
}

std::optional<std::vector<TreeObject>> CachedTree(TreeCache* cache, const std::string& repo_id,
                                                  const std::string& source_root,
                                                  std::int64_t revision) {
  if (cache == nullptr) return std::nullopt;
  return cache->get(repo_id, source_root, revision);
}

void CacheTree(TreeCache* cache, const std::string& repo_id, const std::string& source_root,
               std::int64_t revision, const std::vector<TreeObject>& listing) {
  if (cache != nullptr) cache->put(repo_id, source_root, revision, listing);
}

}  // namespace torvex::publicshares::authority
