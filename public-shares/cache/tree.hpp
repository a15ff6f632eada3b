// The cache root's layout and the confined file steps on it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "public-shares/cache/metadata.hpp"

namespace torvex::publicshares::cache {

inline constexpr std::string_view kObjects = "objects";
inline constexpr std::string_view kDataSuffix = ".data";
inline constexpr std::string_view kMetadataSuffix = ".json";
inline constexpr std::string_view kLeafTempPrefix = ".leaf-";
inline constexpr std::string_view kMetadataTempPrefix = ".metadata-";

inline std::string ShardOf(std::string_view key) { return std::string(key.substr(0, 2)); }
inline std::string ShardPath(std::string_view shard) {
  return std::string(kObjects) + "/" + std::string(shard);
}
inline std::string EntryPath(std::string_view key, std::string_view suffix) {
  return ShardPath(ShardOf(key)) + "/" + std::string(key) + std::string(suffix);
}

// The key of an entry file `name` with `suffix` in `shard`, when the rest
// is a valid key belonging to that shard.
std::optional<std::string> KeyOf(std::string_view name, std::string_view shard,
                                 std::string_view suffix);

// lstat below the root: a symbolic link, which the confined look-up
// refuses to resolve, is reported as one rather than as an error.
base::Result<struct stat> Lstat(const base::ConfinedDir& dir, std::string_view path);

// The names in the directory `path` below the root, in byte order.
base::Result<std::vector<std::string>> ListSorted(const base::ConfinedDir& dir,
                                                  const std::string& path);

// `objects` and `objects/<shard>` must be real directories; an error
// inspecting them (their absence too) is returned as it is.
base::Error checkShard(const base::ConfinedDir& dir, std::string_view shard);

// Writes `record` to `path` through a temporary file in its directory,
// renamed over it; the directory is not synced.
base::Error atomicMetadata(const base::ConfinedDir& dir, const std::string& path,
                           const Metadata& record, const base::RandomSource& random);

}  // namespace torvex::publicshares::cache
