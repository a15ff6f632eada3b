// The metadata record of one cache entry: <key>.json beside <key>.data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::cache {

inline constexpr std::string_view kMetadataSchema = "torvex.public-share-cache/v1";
// A metadata file larger than this is refused unread.
inline constexpr std::size_t kMetadataLimit = 65536;

extern const base::Error ErrMetadataInvalid;  // "public share cache metadata is invalid"

struct Metadata {
  std::string Schema;
  std::string Key;
  std::int64_t Size = 0;
  std::string MD5;
  base::Time CreatedAt;
  base::Time ExpiresAt;

  static auto json_members() {
    using base::json::Member;
    using M = Metadata;
    return std::tuple{Member("schema", &M::Schema),         Member("key", &M::Key),
                      Member("size", &M::Size),             Member("md5", &M::MD5),
                      Member("created_at", &M::CreatedAt), Member("expires_at", &M::ExpiresAt)};
  }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// 64 characters that decode as hexadecimal, either case.
bool validKey(std::string_view key);
// Exactly two lower-case hexadecimal digits: the only shard names in use.
bool ShardName(std::string_view name);

// Decodes a metadata file's text (unknown members ignored) and checks it
// against the key it was looked up by; any failure is ErrMetadataInvalid.
base::Result<Metadata> ParseMetadata(std::string_view text, std::string_view key);

// The stored form: indented, with a final line feed.
base::Result<std::string> EncodeMetadata(const Metadata& record);

}  // namespace torvex::publicshares::cache
