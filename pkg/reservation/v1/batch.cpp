/*
 * Checks batch reservation requests, pages through the sorted ids of active repositories and
 * builds one entry per reservation result. A version digest ties these together: it is computed
 * from the scope and the result without its volatile members, decides whether a client already
 * holds a result, and ties each follow-up chunk to the content its first chunk came from.
 * Functions keep no state between calls, so a client carries the cursor, known versions and chunk
 * offset from one request to the next. Inventory ids must be sorted before they are paged.
 */
#include "pkg/reservation/v1/batch.hpp"

#include <algorithm>

#include "base/uuid.hpp"
#include "pkg/reservation/v1/decode.hpp"

namespace torvex::reservation::v1 {

namespace {
const base::Error ErrBatchTooLarge = base::Error::New("reservation batch request exceeds limit");
const base::Error ErrBatchRequest = base::Error::New("invalid reservation batch request");
const base::Error ErrChunkRequest = base::Error::New("invalid reservation chunk request");
const base::Error ErrKnownVersion = base::Error::New("invalid reservation batch known version");
const base::Error ErrInventoryLimit = base::Error::New("reservation inventory exceeds limit");
const base::Error ErrInventory = base::Error::New("invalid reservation inventory");
const base::Error ErrCursor = base::Error::New("invalid reservation cursor");
const base::Error ErrChunkChanged = base::Error::New("reservation chunk content changed");
const base::Error ErrChunkItemLimit = base::Error::New("reservation chunk item exceeds limit");
const base::Error ErrChunkOffset = base::Error::New("reservation chunk offset outside content");
const base::Error ErrItemLimit = base::Error::New("reservation batch item exceeds limit");

// The value that is hashed into a version. The scope is part of it, so equal results under two
// scopes get different versions, and renaming a member here changes every version clients hold.
struct VersionRecord {
  std::string scope;
  Result result;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("Scope", &VersionRecord::scope),
                      Member("Result", &VersionRecord::result)};
  }
};
}  // namespace

bool batchID(std::string_view text) {
  return base::ParseUuid(text).has_value() && base::IsCanonicalUuid(text);
}

bool batchHash(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool BatchChunkRequest::valid() const {
  // Offset 0 is refused because the first chunk is sent without a continuation. 1048576 and
  // 2097152 pass, 1500000 does not.
  return batchID(repo_id) && batchHash(version) && offset >= 1 && offset <= kMaxChunkOffset &&
         offset % kChunkBytes == 0;
}

base::Error BatchRequest::Validate() const {
  // An empty cursor asks for the first page.
  if ((schema != kBatchSchemaV1 && schema != kBatchSchemaV2) || !batchHash(scope) ||
      (!after.empty() && !batchID(after)) || known.size() > kMaxKnownVersions) {
    return ErrBatchRequest;
  }
  if (chunk && (schema == kBatchSchemaV1 || !chunk->valid())) return ErrChunkRequest;
  for (const auto& [id, version] : known) {
    if (!batchID(id) || !batchHash(version)) return ErrKnownVersion;
  }
  return {};
}

base::Result<BatchRequest> ParseBatchRequest(std::string_view bytes) {
  // Checked before decoding, so oversized input is never parsed.
  if (bytes.size() > kMaxBatchRequestBytes) return base::Fail(ErrBatchTooLarge);
  BatchRequest request;
  if (base::Error err = decodeExactlyOne(bytes, request)) return base::Fail(err);
  if (base::Error err = request.Validate()) return base::Fail(err);
  return request;
}

std::vector<std::string> BatchInventory(const clientview::View& view) {
  std::vector<std::string> ids;
  for (const clientview::Repository& repo : view.repositories) {
    if (repo.state == "active") ids.push_back(repo.repo_id);
  }
  // BatchPage needs ascending ids. Sorting keeps duplicates, which BatchPage then rejects.
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<BatchPageResult> BatchPage(const std::vector<std::string>& ids,
                                        std::string_view after) {
  if (ids.size() > kMaxInventory) return base::Fail(ErrInventoryLimit);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The strict comparison refuses duplicates as well as wrong order.
    if (!batchID(ids[i]) || (i > 0 && !(ids[i - 1] < ids[i]))) return base::Fail(ErrInventory);
  }
  std::size_t start = 0;
  if (!after.empty()) {
    auto it = std::find(ids.begin(), ids.end(), after);
    // The last id is no valid cursor, since the last page hands out an empty next. A cursor also
    // fails once its repository has left the inventory or has become the last one.
    if (it == ids.end() || it + 1 == ids.end()) return base::Fail(ErrCursor);
    start = static_cast<std::size_t>(it - ids.begin()) + 1;
  }
  // With ten ids and the fourth as cursor, start is 4 and end is 8, so next is the eighth id; the
  // page after it holds two ids and leaves next empty. An empty inventory gives an empty page.
  const std::size_t end = std::min(ids.size(), start + kPageSize);
  BatchPageResult page;
  page.ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(start),
                  ids.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < ids.size()) page.next = page.ids.back();
  return page;
}

// Works on its own copy, so the caller's result keeps these members.
Result stripVolatile(Result result) {
  result.as_of = base::Time();
  result.generation.clear();
  result.view_generated_at.reset();
  result.storage_write.reset();
  return result;
}

base::Result<std::string> BatchVersion(std::string_view scope, const Result& result) {
  return batchDigest(VersionRecord{std::string(scope), stripVolatile(result)});
}

namespace {
// The entry's members, the whole result unless the client knows its version.
base::Result<BatchEntry> entryOf(std::string_view scope, std::string_view known,
                                 const Result& result) {
  base::Result<std::string> version = BatchVersion(scope, result);
  if (!version) return base::Fail(version.error());
  BatchEntry entry;
  entry.repo_id = result.repo_id;
  entry.version = *version;
  // The version does not cover these four members, so they are sent even when the result is left
  // out.
  entry.as_of = result.as_of;
  entry.generation = result.generation;
  entry.view_generated_at = result.view_generated_at;
  entry.storage_write = result.storage_write;
  // An empty known version never equals a digest, so the result is included.
  if (known != entry.version) entry.result = result;
  return entry;
}
}  // namespace

base::Result<BatchEntry> NewBatchEntry(std::string_view scope, std::string_view known,
                                       const Result& result) {
  base::Result<std::string> whole = base::json::EncodeCompact(result);
  if (!whole) return base::Fail(whole.error());
  if (whole->size() > kMaxBatchItemBytes) return base::Fail(ErrItemLimit);
  // Reads the encoded text back, even when the entry will omit the result because its version is
  // known.
  if (base::Result<Result> checked = ParseResult(*whole); !checked) {
    return base::Fail(checked.error());
  }
  return entryOf(scope, known, result);
}

base::Result<BatchEntry> PagedBatchEntry(std::string_view scope, std::string_view known,
                                         const std::optional<BatchChunkRequest>& continuation,
                                         const Result& result) {
  base::Result<BatchEntry> made = entryOf(scope, known, result);
  if (!made) return made;
  BatchEntry entry = std::move(*made);
  // A changed result has a new version, so a client cannot join chunks of two different contents.
  if (continuation && (continuation->repo_id != result.repo_id ||
                       continuation->version != entry.version || !continuation->valid())) {
    return base::Fail(ErrChunkChanged);
  }
  // Chunks are cut from the stripped form, so a new as_of between two requests does not shift the
  // bytes.
  base::Result<std::string> content = base::json::EncodeCompact(stripVolatile(result));
  if (!content) return base::Fail(content.error());
  if (content->size() > kMaxChunkedContentBytes) {
    // Only a first request gets an entry marked unavailable; a continuation fails instead.
    if (continuation) return base::Fail(ErrChunkItemLimit);
    entry.result.reset();
    entry.unavailable = "item_too_large";
    return entry;
  }
  base::Result<std::string> full = base::json::EncodeCompact(result);
  if (!full) return base::Fail(full.error());
  if (base::Result<Result> checked = ParseResult(*full); !checked) {
    return base::Fail(checked.error());
  }
  std::int64_t offset = 0;
  if (continuation) {
    // A continuation gets its chunk even if the version is known or the result would fit inline.
    offset = continuation->offset;
  } else if (!entry.result || full->size() <= kMaxInlineResultBytes) {
    return entry;
  }
  // For 2621440 bytes of content, offsets 0 and 1048576 give full chunks, 2097152 gives the last
  // 524288 bytes, and 3145728 fails here.
  if (offset >= static_cast<std::int64_t>(content->size())) return base::Fail(ErrChunkOffset);
  const auto from = static_cast<std::size_t>(offset);
  const std::size_t to = std::min(content->size(), from + static_cast<std::size_t>(kChunkBytes));
  entry.result.reset();
  entry.chunk = BatchChunk{offset, static_cast<std::int64_t>(content->size()),
                           base::json::Bytes(content->begin() + static_cast<std::ptrdiff_t>(from),
                                             content->begin() + static_cast<std::ptrdiff_t>(to))};
  return entry;
}

}  // namespace torvex::reservation::v1
