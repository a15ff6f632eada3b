/*
 * Tests the batch side of the protocol: reading a request, paging the repository inventory,
 * deriving a content version and building entries either inline or in chunks. Small builders
 * supply the input: Batch and Chunk assemble request text, Id makes sortable repository ids, and
 * ResultOfSize pads a result to an exact encoded length. The entry tests take a version from
 * BatchVersion or an earlier entry and hand it back as the known version or in a chunk request.
 */
#include "pkg/reservation/v1/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "pkg/reservation/v1/testing.hpp"

namespace torvex::reservation::v1 {
namespace {

using testing::ActiveV3;
using testing::Encode;
using testing::kRepo;

const std::string kScope(64, 'c');
const std::string kVersion(64, 'd');

// The members text is spliced in before the closing brace, so it has to be empty or start with a
// comma.
std::string Batch(const std::string& members) {
  return R"({"schema":"torvex.reservation-batch/v2","scope":")" + kScope + "\"" + members + "}";
}

std::string Chunk(std::int64_t offset) {
  return R"(,"chunk":{"repo_id":")" + std::string(kRepo) + R"(","version":")" + kVersion +
         R"(","offset":)" + std::to_string(offset) + "}";
}

TEST(ParseBatchRequest, Table) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::string many_known = R"(,"known":{)";
  for (int i = 0; i < 4097; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    many_known += (i ? "," : "") + std::string("\"") + id + "\":\"" + kVersion + "\"";
  }
  many_known += "}";
  // An empty second string means accepted. Chunk offsets pass at 1048576 and at 133169152, which
  // is 127 * 1048576; zero, a negative value, the neighbours 1048575 and 1048577 and the next
  // multiple, 134217728, are refused. The chunk in the v1 batch has a good offset, so the schema
  // alone is the reason there. The last input is blank text of 1048577 bytes, and its size error
  // takes precedence over a parse error.
  const std::pair<std::string, std::string> cases[] = {
      {Batch(""), ""},
      {Batch(R"(,"after":")" + std::string(kRepo) + "\""), ""},
      {Batch(R"(,"after":")" + upper + "\""), "invalid reservation batch request"},
      {Batch(R"(,"scope":"abc")"), "invalid reservation batch request"},
      {Batch(many_known), "invalid reservation batch request"},
      {Batch(R"(,"known":{")" + upper + R"(":")" + kVersion + "\"}"),
       "invalid reservation batch known version"},
      {Batch(R"(,"known":{")" + std::string(kRepo) + R"(":")" + std::string(64, 'D') + "\"}"),
       "invalid reservation batch known version"},
      {R"({"schema":"torvex.reservation-batch/v1","scope":")" + kScope + "\"" + Chunk(1048576) +
           "}",
       "invalid reservation chunk request"},
      {Batch(Chunk(0)), "invalid reservation chunk request"},
      {Batch(Chunk(1048575)), "invalid reservation chunk request"},
      {Batch(Chunk(1048577)), "invalid reservation chunk request"},
      {Batch(Chunk(134217728)), "invalid reservation chunk request"},
      {Batch(Chunk(-1048576)), "invalid reservation chunk request"},
      {Batch(Chunk(1048576)), ""},
      {Batch(Chunk(133169152)), ""},
      {Batch("") + " {}", "reservation protocol: unexpected data after the JSON value"},
      {std::string(1048577, ' '), "reservation batch request exceeds limit"},
  };
  for (const auto& [input, error] : cases) {
    // Cut to 200 characters because one input is over a megabyte long.
    SCOPED_TRACE(input.substr(0, 200));
    base::Result<BatchRequest> got = ParseBatchRequest(input);
    if (error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), error);
    }
  }
}

// Zero padding makes text order equal number order, so Id(2) sorts before Id(10) and the paging
// tests can list ids by number.
std::string Id(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

TEST(BatchPage, CursorsAndLimits) {
  const std::vector<std::string> five{Id(1), Id(2), Id(3), Id(4), Id(5)};
  // A page holds four ids. With a fifth left over, next is the last id handed out, Id(4), and
  // passing it back as the cursor resumes after it with Id(5); an empty next means the end.
  base::Result<BatchPageResult> first = BatchPage(five, "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ids, (std::vector<std::string>{Id(1), Id(2), Id(3), Id(4)}));
  EXPECT_EQ(first->next, Id(4));
  base::Result<BatchPageResult> second = BatchPage(five, Id(4));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ids, std::vector<std::string>{Id(5)});
  EXPECT_EQ(second->next, "");

  // Exactly one full page: next stays empty, so a reader is not sent to fetch an empty page.
  base::Result<BatchPageResult> four = BatchPage({Id(1), Id(2), Id(3), Id(4)}, "");
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->ids.size(), 4u);
  EXPECT_EQ(four->next, "");
  base::Result<BatchPageResult> empty = BatchPage({}, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_EQ(empty->next, "");

  std::vector<std::string> too_many;
  for (int i = 0; i < 4097; ++i) too_many.push_back(Id(i));
  // Both cursors leave nothing to hand out: Id(5) is the last id and Id(9) lies beyond it. The
  // inventory itself must be strictly ascending, which rules out the swapped and the repeated id
  // alike, and an upper-case UUID is refused in it.
  const std::pair<base::Result<BatchPageResult>, std::string> refusals[] = {
      {BatchPage(five, Id(5)), "invalid reservation cursor"},
      {BatchPage(five, Id(9)), "invalid reservation cursor"},
      {BatchPage({Id(2), Id(1)}, ""), "invalid reservation inventory"},
      {BatchPage({Id(1), Id(1)}, ""), "invalid reservation inventory"},
      {BatchPage({"0F8FAD5B-D9CB-469F-A165-70867728950E"}, ""), "invalid reservation inventory"},
      {BatchPage(too_many, ""), "reservation inventory exceeds limit"},
  };
  for (const auto& [got, error] : refusals) {
    ASSERT_FALSE(got.has_value()) << error;
    EXPECT_EQ(got.error().text(), error);
  }
}

TEST(BatchInventory, ActiveOnlySorted) {
  clientview::View view;
  for (auto [id, state] : {std::pair{Id(3), "active"}, {Id(1), "active"}, {Id(2), "revoked"}}) {
    clientview::Repository repo;
    repo.repo_id = id;
    repo.state = state;
    view.repositories.push_back(repo);
  }
  EXPECT_EQ(BatchInventory(view), (std::vector<std::string>{Id(1), Id(3)}));
}

TEST(BatchVersion, IgnoresVolatileMembersOnly) {
  Result a = ActiveV3();
  Result b = a;
  // The four members set here are left out of the version. If they counted, a new reading of
  // unchanged content would get a new version and the result would be sent again.
  b.as_of = base::Time::FromUnix(1800000000);
  b.generation = "99";
  b.view_generated_at.reset();
  b.storage_write = StorageWrite{"unknown", std::nullopt, 0};
  EXPECT_EQ(*BatchVersion(kScope, a), *BatchVersion(kScope, b));
  Result c = a;
  c.reservations->at(0).comment = "changed";
  EXPECT_NE(*BatchVersion(kScope, a), *BatchVersion(kScope, c));
  EXPECT_NE(*BatchVersion(kScope, a), *BatchVersion(std::string(64, 'e'), a));
  EXPECT_EQ(BatchVersion(kScope, a)->size(), 64u);
}

TEST(NewBatchEntry, KnownVersionDropsResultKeepsVolatileMembers) {
  Result r = ActiveV3();
  r.storage_write = StorageWrite{"available", base::Time::FromUnix(1700000000), 120};
  const std::string version = *BatchVersion(kScope, r);
  // An empty known version matches nothing, so the full result comes back with its volatile
  // members included.
  base::Result<BatchEntry> fresh = NewBatchEntry(kScope, "", r);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->result.has_value());
  EXPECT_EQ(*fresh->result, r);
  // With the matching version the result is left out, while the volatile members still come along,
  // so a holder of the content can bring its copy up to date.
  base::Result<BatchEntry> known = NewBatchEntry(kScope, version, r);
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(known->result.has_value());
  EXPECT_EQ(known->version, version);
  EXPECT_EQ(known->as_of, r.as_of);
  EXPECT_EQ(known->generation, r.generation);
  EXPECT_EQ(known->view_generated_at, r.view_generated_at);
  EXPECT_EQ(known->storage_write, r.storage_write);

  // A missing time is written as an explicit null instead of dropping the member.
  Result no_time = r;
  no_time.view_generated_at.reset();
  base::Result<std::string> text = base::json::EncodeCompact(*NewBatchEntry(kScope, version, no_time));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"view_generated_at\":null"), std::string::npos) << *text;
}

// A result whose full encoding is exactly `size` bytes, grown by a comment.
Result ResultOfSize(std::size_t size) {
  Result r = ActiveV3();
  const std::size_t base_size = Encode(r).size();
  // The comment member is omitted when empty, so its fixed cost is measured with one character in
  // place. An x takes one byte in JSON: if the measured length is 700 and size is 1048576, then
  // 1047877 of them reach the target. size must not be below the measured length, because the
  // subtraction is unsigned.
  r.reservations->at(0).comment = "x";
  const std::size_t one = Encode(r).size();
  r.reservations->at(0).comment = std::string(size - one + 1, 'x');
  EXPECT_GT(size, base_size);
  EXPECT_EQ(Encode(r).size(), size);
  return r;
}

std::string StrippedContent(const Result& r) { return Encode(stripVolatile(r)); }

TEST(NewBatchEntry, ItemLimitAndResultRules) {
  EXPECT_TRUE(NewBatchEntry(kScope, "", ResultOfSize(kMaxBatchItemBytes)));
  base::Result<BatchEntry> large = NewBatchEntry(kScope, "", ResultOfSize(kMaxBatchItemBytes + 1));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "reservation batch item exceeds limit");
  Result stale = ActiveV3();
  // Makes the result contradict itself: validateOwnership refuses an ownership snapshot in a
  // result marked stale.
  stale.stale = true;
  base::Result<BatchEntry> broken = NewBatchEntry(kScope, "", stale);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "invalid authoritative path ownership");
}

TEST(PagedBatchEntry, InlineUpToOneMiBThenChunksThatRebuildTheContent) {
  Result inline_result = ResultOfSize(1048576);
  base::Result<BatchEntry> inline_entry = PagedBatchEntry(kScope, "", std::nullopt, inline_result);
  ASSERT_TRUE(inline_entry.has_value()) << inline_entry.error().text();
  EXPECT_TRUE(inline_entry->result.has_value());
  EXPECT_FALSE(inline_entry->chunk.has_value());

  // One byte over the inline limit: chunked, though the stripped content
  // fits one chunk.
  Result over = ResultOfSize(1048577);
  base::Result<BatchEntry> single = PagedBatchEntry(kScope, "", std::nullopt, over);
  ASSERT_TRUE(single.has_value()) << single.error().text();
  EXPECT_FALSE(single->result.has_value());
  ASSERT_TRUE(single->chunk.has_value());
  EXPECT_EQ(single->chunk->offset, 0);
  EXPECT_EQ(std::string(single->chunk->data.begin(), single->chunk->data.end()),
            StrippedContent(over));
  EXPECT_EQ(single->chunk->total, static_cast<std::int64_t>(StrippedContent(over).size()));

  // 2101152 bytes in full. The extra 4000 leave room for the stripped volatile members, so the
  // content still passes 2 MiB and takes three chunks, at offsets 0, 1048576 and 2097152.
  Result big = ResultOfSize(2 * 1048576 + 4000);
  const std::string content = StrippedContent(big);
  ASSERT_GT(content.size(), 2u * 1048576);
  // Without a chunk request the first chunk is returned, together with the total length and the
  // version that later requests must quote.
  base::Result<BatchEntry> first = PagedBatchEntry(kScope, "", std::nullopt, big);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(first->result.has_value());
  ASSERT_TRUE(first->chunk.has_value());
  EXPECT_EQ(first->chunk->offset, 0);
  EXPECT_EQ(first->chunk->total, static_cast<std::int64_t>(content.size()));
  std::string joined(first->chunk->data.begin(), first->chunk->data.end());
  EXPECT_EQ(joined.size(), 1048576u);

  BatchEntry rest;
  for (std::int64_t offset = 1048576; offset < first->chunk->total; offset += 1048576) {
    base::Result<BatchEntry> next =
        PagedBatchEntry(kScope, "", BatchChunkRequest{kRepo, first->version, offset}, big);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    ASSERT_TRUE(next->chunk.has_value());
    EXPECT_EQ(next->chunk->offset, offset);
    joined.append(next->chunk->data.begin(), next->chunk->data.end());
    rest = *next;
  }
  EXPECT_EQ(rest.chunk->offset + static_cast<std::int64_t>(rest.chunk->data.size()),
            rest.chunk->total);
  EXPECT_EQ(joined, content);
  // The content lacks the volatile members, which the entry carries.
  Result rebuilt;
  ASSERT_FALSE(base::json::Decode(joined, rebuilt));
  rebuilt.as_of = first->as_of;
  rebuilt.generation = first->generation;
  rebuilt.view_generated_at = first->view_generated_at;
  rebuilt.storage_write = first->storage_write;
  EXPECT_EQ(rebuilt, big);
  EXPECT_TRUE(ParseResult(Encode(rebuilt)).has_value());

  // The chunk travels as standard base64 inside the entry.
  base::Result<std::string> text = base::json::EncodeCompact(rest);
  ASSERT_TRUE(text.has_value());
  BatchEntry back;
  ASSERT_FALSE(base::json::Decode(*text, back));
  EXPECT_EQ(back, rest);
}

TEST(PagedBatchEntry, Refusals) {
  // Its stripped content fits one chunk, so the total is at most 1048576; the offset case below
  // relies on that.
  Result big = ResultOfSize(1048577);
  const std::string version = *BatchVersion(kScope, big);
  Result changed = big;
  // One more character gives the content a new version, so a request quoting the old one must not
  // get bytes that no longer join up with chunks already fetched.
  changed.reservations->at(0).comment += "y";
  base::Result<BatchEntry> stale =
      PagedBatchEntry(kScope, "", BatchChunkRequest{kRepo, version, 1048576}, changed);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text(), "reservation chunk content changed");

  base::Result<BatchEntry> other = PagedBatchEntry(
      kScope, "", BatchChunkRequest{"16fd2706-8baf-433b-82eb-8c7fada847da", version, 1048576}, big);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "reservation chunk content changed");

  // Repository and version match here, so the offset itself is judged: it lies at or past the end
  // of the content.
  base::Result<BatchEntry> outside =
      PagedBatchEntry(kScope, "", BatchChunkRequest{kRepo, version, 1048576}, big);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "reservation chunk offset outside content");

  Result invalid = ActiveV3();
  invalid.generation.clear();
  base::Result<BatchEntry> bad = PagedBatchEntry(kScope, "", std::nullopt, invalid);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "reservation result fresh/stale must carry a non-zero as_of and generation");

  // A known version is complete without a chunk, however large the result.
  base::Result<BatchEntry> known = PagedBatchEntry(kScope, version, std::nullopt, big);
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(known->result.has_value());
  EXPECT_FALSE(known->chunk.has_value());
}

}  // namespace
}  // namespace torvex::reservation::v1
