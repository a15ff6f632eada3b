/*
 * Tests which entry goes when the cache is full, that a second put replaces a listing, that
 * callers and cache share no storage, and that the free functions accept a null cache. The cases
 * use small limits, so a few calls reach the eviction path.
 */
#include "public-shares/authority/tree_cache.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::authority {
namespace {

constexpr char kRepo[] = "0f4c2a55-3b7e-4d21-9a0c-6e2f1b8d7c90";

std::vector<TreeObject> Listing(const std::string& name, std::int64_t size) {
  return {TreeObject{"docs/" + name, name, size}};
}

TEST(TreeCacheTest, EvictsTheLeastRecentlyUsed) {
  TreeCache cache(2);
  cache.put(kRepo, "docs", 1, Listing("a", 1));  // A
  cache.put(kRepo, "docs", 2, Listing("b", 2));  // B
  // This read moves A behind B in the order of use; without it the next put would evict A.
  ASSERT_EQ(cache.get(kRepo, "docs", 1), Listing("a", 1));
  cache.put(kRepo, ".", 1, Listing("c", 3));  // C evicts B, the least recently used
  EXPECT_EQ(cache.get(kRepo, "docs", 2), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);

  // A again with a new listing replaces it; nothing is evicted.
  cache.put(kRepo, "docs", 1, Listing("a2", 4));
  EXPECT_EQ(cache.size(), 2u);
  // C survived the replacement of A, although the cache was full at that moment.
  EXPECT_EQ(cache.get(kRepo, ".", 1), Listing("c", 3));
  EXPECT_EQ(cache.get(kRepo, "docs", 1), Listing("a2", 4));

  // Keys differ by every member.
  EXPECT_EQ(cache.get(kRepo, "docs/", 1), std::nullopt);
  EXPECT_EQ(cache.get("0f4c2a55-3b7e-4d21-9a0c-6e2f1b8d7c91", "docs", 1), std::nullopt);
}

TEST(TreeCacheTest, HandsOutAndKeepsCopies) {
  TreeCache cache(4);
  std::vector<TreeObject> stored = Listing("a", 1);
  cache.put(kRepo, "docs", 7, stored);
  // Changing the caller's vector after put must not reach the entry.
  stored[0].Size = 99;
  std::optional<std::vector<TreeObject>> got = cache.get(kRepo, "docs", 7);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Size, 1);
  (*got)[0].DisplayName = "changed";
  // Edits to a returned listing must not show in the next get.
  got->push_back(TreeObject{"x", "x", std::nullopt});
  EXPECT_EQ(cache.get(kRepo, "docs", 7), Listing("a", 1));
}

TEST(TreeCacheTest, AbsentCacheIsAlwaysEmpty) {
  CacheTree(nullptr, kRepo, "docs", 1, Listing("a", 1));
  EXPECT_EQ(CachedTree(nullptr, kRepo, "docs", 1), std::nullopt);
  TreeCache cache(1);
  CacheTree(&cache, kRepo, "docs", 1, Listing("a", 1));
  EXPECT_EQ(CachedTree(&cache, kRepo, "docs", 1), Listing("a", 1));
}

}  // namespace
}  // namespace torvex::publicshares::authority
