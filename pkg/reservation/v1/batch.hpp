// The batch form: requests, digests, inventory paging and entries that
// carry large results in chunks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/result.hpp"

namespace torvex::reservation::v1 {

inline constexpr std::string_view kBatchSchemaV1 = "torvex.reservation-batch/v1";
inline constexpr std::string_view kBatchSchemaV2 = "torvex.reservation-batch/v2";

inline constexpr std::size_t kMaxBatchRequestBytes = 1048576;
inline constexpr std::size_t kMaxKnownVersions = 4096;
inline constexpr std::size_t kMaxInventory = 4096;
inline constexpr std::size_t kPageSize = 4;
inline constexpr std::size_t kMaxBatchItemBytes = 8388608;  // a batch v1 result
inline constexpr std::size_t kMaxInlineResultBytes = 1048576;
inline constexpr std::int64_t kChunkBytes = 1048576;
inline constexpr std::size_t kMaxChunkedContentBytes = 134217728;
inline constexpr std::int64_t kMaxChunkOffset = 134217727;

struct BatchChunkRequest {
  std::string repo_id;
  std::string version;
  std::int64_t offset = 0;

  static auto json_members() {
    using base::json::Member;
    using C = BatchChunkRequest;
    return std::tuple{Member("repo_id", &C::repo_id), Member("version", &C::version),
                      Member("offset", &C::offset)};
  }

  // A canonical id, a hash text and an offset of 1 MiB to 127 MiB in
  // whole MiB.
  [[nodiscard]] bool valid() const;
  friend bool operator==(const BatchChunkRequest&, const BatchChunkRequest&) = default;
};

struct BatchRequest {
  std::string schema;
  std::string scope;
  std::string after;
  std::map<std::string, std::string> known;  // repository id -> version
  std::optional<BatchChunkRequest> chunk;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using B = BatchRequest;
    return std::tuple{Member("schema", &B::schema), Member("scope", &B::scope),
                      Member("after", &B::after, kOmitEmpty),
                      Member("known", &B::known, kOmitEmpty),
                      Member("chunk", &B::chunk, kOmitEmpty)};
  }

  [[nodiscard]] base::Error Validate() const;
  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

struct BatchChunk {
  std::int64_t offset = 0;
  std::int64_t total = 0;
  base::json::Bytes data;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("offset", &BatchChunk::offset), Member("total", &BatchChunk::total),
                      Member("data", &BatchChunk::data)};
  }
  friend bool operator==(const BatchChunk&, const BatchChunk&) = default;
};

struct BatchEntry {
  std::string repo_id;
  std::string version;
  std::optional<Result> result;
  base::Time as_of;
  std::string generation;
  std::optional<base::Time> view_generated_at;  // written as null when absent
  std::optional<StorageWrite> storage_write;
  std::optional<BatchChunk> chunk;
  std::string unavailable;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using E = BatchEntry;
    return std::tuple{Member("repo_id", &E::repo_id),
                      Member("version", &E::version),
                      Member("result", &E::result, kOmitEmpty),
                      Member("as_of", &E::as_of),
                      Member("generation", &E::generation),
                      Member("view_generated_at", &E::view_generated_at),
                      Member("storage_write", &E::storage_write, kOmitEmpty),
                      Member("chunk", &E::chunk, kOmitEmpty),
                      Member("unavailable", &E::unavailable, kOmitEmpty)};
  }
  friend bool operator==(const BatchEntry&, const BatchEntry&) = default;
};

struct BatchResponse {
  std::string schema;
  std::string server_id;
  std::string client_id;
  std::string realm_id;
  std::string scope;
  std::string after;
  std::string next;
  std::vector<std::string> repositories;  // the whole inventory
  std::vector<BatchEntry> entries;
  std::optional<BatchChunkRequest> chunk;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = BatchResponse;
    return std::tuple{Member("schema", &R::schema),         Member("server_id", &R::server_id),
                      Member("client_id", &R::client_id),   Member("realm_id", &R::realm_id),
                      Member("scope", &R::scope),           Member("after", &R::after),
                      Member("next", &R::next),             Member("repositories", &R::repositories),
                      Member("entries", &R::entries),       Member("chunk", &R::chunk, kOmitEmpty)};
  }
  friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

// The canonical spelling of a repository id.
bool batchID(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool batchHash(std::string_view text);

// Lower-case hexadecimal SHA-256 of the value's compact JSON; fails only
// when the value cannot be written (a time outside the years 0001 to 9999).
template <class T>
base::Result<std::string> batchDigest(const T& value) {
  base::Result<std::string> text = base::json::EncodeCompact(value);
  if (!text) return base::Fail(text.error());
  return base::Sha256Hex(*text);
}

// Size limit, one strict JSON value, then Validate. On error the request
// must not be used.
base::Result<BatchRequest> ParseBatchRequest(std::string_view bytes);

// The active repositories of the view, ascending in byte order.
std::vector<std::string> BatchInventory(const clientview::View& view);

struct BatchPageResult {
  std::vector<std::string> ids;
  std::string next;  // empty on the last page
};
base::Result<BatchPageResult> BatchPage(const std::vector<std::string>& ids,
                                        std::string_view after);

// The result without its volatile members: what versions and chunks cover.
Result stripVolatile(Result result);

base::Result<std::string> BatchVersion(std::string_view scope, const Result& result);

// Batch v1: the result, at most kMaxBatchItemBytes of compact JSON, must
// pass ParseResult.
base::Result<BatchEntry> NewBatchEntry(std::string_view scope, std::string_view known,
                                       const Result& result);

base::Result<BatchEntry> PagedBatchEntry(std::string_view scope, std::string_view known,
                                         const std::optional<BatchChunkRequest>& continuation,
                                         const Result& result);

}  // namespace torvex::reservation::v1
