// The most recent tree listings, least recently used out first. A listing
// is keyed by an exact revision, which never changes, so an entry never
// goes stale.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "public-shares/authority/source.hpp"

namespace torvex::publicshares::authority {

struct treeCacheKey {
  std::string repoID;
  std::string sourceRoot;  // as the share's declaration writes it
  std::int64_t revision = 0;

  friend auto operator<=>(const treeCacheKey&, const treeCacheKey&) = default;
};

class TreeCache {
 public:
  explicit TreeCache(std::size_t limit) : limit(limit) {}

  // A copy of the listing, counting as a use.
  std::optional<std::vector<TreeObject>> get(const std::string& repo_id,
                                             const std::string& source_root,
                                             std::int64_t revision);
  // Stores a copy, counting as a use; evicts the least recently used
  // entries to stay within the limit.
  void put(const std::string& repo_id, const std::string& source_root, std::int64_t revision,
           const std::vector<TreeObject>& listing);

  [[nodiscard]] std::size_t size();

 private:
  std::mutex mu;  // guards entries and order
  const std::size_t limit;
  std::map<treeCacheKey, std::vector<TreeObject>> entries;
  std::vector<treeCacheKey> order;  // least to most recently used
};

// An absent cache (null) is always empty: nothing is found, nothing kept.
std::optional<std::vector<TreeObject>> CachedTree(TreeCache* cache, const std::string& repo_id,
                                                  const std::string& source_root,
                                                  std::int64_t revision);
void CacheTree(TreeCache* cache, const std::string& repo_id, const std::string& source_root,
               std::int64_t revision, const std::vector<TreeObject>& listing);

}  // namespace torvex::publicshares::authority
