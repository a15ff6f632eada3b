/*
 * Sends batch requests through the fixture's Query to repositories made with svnadmin, then checks
 * status, error text and decoded answer. BatchTest creates the repositories, stores the client's
 * view and computes the scope from the view file as a client would. The scope depends on that
 * view, so a request has to be built after the last Repositories or StoreView call; one test
 * breaks this order on purpose. The tests cover paging, refusals, chunked transfer, retries and an
 * empty view.
 */
#include "internal/servertool/reservation_batch.hpp"

#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/servertool/serving_state_testing.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/reservation/v1/batch.hpp"
#include "pkg/reservation/v1/scope.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
namespace v1 = reservation::v1;
using activation::testing::ReadFile;
using activation::testing::WriteFile;
using namespace servingstate_testing;

std::string RepoID(int n) {
  char id[37];
  // The buffer holds the 36 characters of the id and the terminating null. Zero padding to 12
  // digits makes text order equal number order, which the paging test relies on when it compares
  // the sequence of ids.
  std::snprintf(id, sizeof id, "5a5a5a5a-0000-4000-8000-%012d", n);
  return id;
}

// Batches over a view of `n` fresh repositories of the client's realm.
class BatchTest : public ServingStateTest {
 protected:
  // Repositories already on disk are kept, so a call can be repeated in one test. The view is
  // stored last, once every listed repository exists and has its authority record.
  void Repositories(int n, int generation = 8) {
    repoworker::testing::AuthorityRecords records(server_.config.ServiceWorkingCopy);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string id = RepoID(i);
      const std::string path = server_.dir() + "/repos/" + id;
      if (!fs::exists(path)) {
        ASSERT_EQ(std::system(("/usr/bin/svnadmin create " + path).c_str()), 0);
      }
      records.Repository(id, kRealm);
      ids.push_back(id);
    }
    StoreView(ids, generation);
  }

  void StoreView(const std::vector<std::string>& ids, int generation) {
    // Starts from the stored view, so that fields other than the generation and the repositories
    // keep their values.
    clientview::View view = *clientview::Load(ViewPath());
    view.generation = generation;
    view.repositories.clear();
    for (const std::string& id : ids) {
      clientview::Repository entry;
      entry.repo_id = id;
      // Dropping the first 24 characters leaves the 12 digits: RepoID(3) is shown as "Repo
      // 000000000003".
      entry.display_name = "Repo " + id.substr(24);
      entry.url = "svn+ssh://_torvex-data@files.example.org/repos/" + id;
      entry.access = "rw";
      entry.state = "active";
      entry.owner_realm_id = kRealm;
      view.repositories.push_back(entry);
    }
    base::Result<bool> stored = clientview::StoreIfNewer(ViewPath(), view);
    ASSERT_TRUE(stored) << stored.error().text();
  }

  std::string ViewPath() const {
    return server_.config.ServiceWorkingCopy + "/clients/" + kClient + "/view.json";
  }

  // What the client computes from its copy of the view.
  std::string Scope() const {
    // The file is read once, and both the view and the scope lists come from that same text, so
    // they cannot belong to different generations.
    const std::string text = ReadFile(ViewPath());
    base::Result<clientview::View> view = clientview::Decode(text);
    EXPECT_TRUE(view);
    base::Result<std::string> scope =
        v1::ScopeDigest("files-example", *view, v1::ScopeListsOf(text));
    EXPECT_TRUE(scope);
    return scope ? *scope : "";
  }

  // On a nonzero status the returned response is left at its defaults; tests that expect a refusal
  // pass `answer` and look at its status and error text.
  v1::BatchResponse Batch(v1::BatchRequest request, Answer* answer = nullptr) {
    base::Result<std::string> text = base::json::EncodeCompact(request);
    EXPECT_TRUE(text);
    Answer r = Query(*text);
    if (answer) *answer = r;
    v1::BatchResponse response;
    if (r.status == 0) {
      EXPECT_EQ(r.out.back(), '\n');
      EXPECT_FALSE(base::json::Decode(r.out, response)) << r.out;
    }
    return response;
  }

  v1::BatchRequest Request(std::string_view schema = v1::kBatchSchemaV2) {
    v1::BatchRequest request;
    request.schema = std::string(schema);
    // Computed from the view file on each call, so a request made before a StoreView keeps the
    // older scope.
    request.scope = Scope();
    return request;
  }
};

TEST_F(BatchTest, NineRepositoriesPagedWithAfterAndKnownVersions) {
  // Nine repositories give pages of four, four and one: a first page, a continued one and a short
  // last one.
  Repositories(9);
  std::vector<std::string> seen;
  std::map<std::string, std::string> versions;
  v1::BatchRequest request = Request();
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    Answer a;
    v1::BatchResponse response = Batch(request, &a);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(response.schema, v1::kBatchSchemaV2);
    EXPECT_EQ(response.server_id, "files-example");
    EXPECT_EQ(response.client_id, kClient);
    EXPECT_EQ(response.realm_id, kRealm);
    EXPECT_EQ(response.repositories.size(), 9u);
    EXPECT_EQ(response.after, request.after);
    for (const v1::BatchEntry& entry : response.entries) {
      ASSERT_TRUE(entry.result) << entry.repo_id;
      // The embedded result is encoded again and parsed by itself, which shows that the entry
      // carries a complete v3 result and not a fragment.
      base::Result<std::string> whole = base::json::EncodeCompact(*entry.result);
      base::Result<v1::Result> parsed = v1::ParseResult(*whole);
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->schema, "torvex.reservation/v3");
      EXPECT_TRUE(entry.storage_write);
      seen.push_back(entry.repo_id);
      versions[entry.repo_id] = entry.version;
    }
    EXPECT_EQ(response.entries.size(), page < 2 ? 4u : 1u);
    EXPECT_EQ(response.next.empty(), page == 2);
    // The cursor for the next page is exactly what the server returned; it is empty only after the
    // third page.
    request.after = response.next;
  }
  std::vector<std::string> want;
  for (int i = 0; i < 9; ++i) want.push_back(RepoID(i));
  // Comparing the whole sequence catches a repository that is skipped, repeated or out of order at
  // a page boundary.
  EXPECT_EQ(seen, want);

  // Versions the client holds come back without their results.
  v1::BatchRequest again = Request();
  again.known = versions;
  // One version is made wrong on purpose, so of the four entries on the first page only RepoID(1)
  // may carry its result; the other three match and come back without one.
  again.known[RepoID(1)] = std::string(64, '0');
  Answer a;
  v1::BatchResponse known = Batch(again, &a);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(known.entries.size(), 4u);
  for (const v1::BatchEntry& entry : known.entries) {
    EXPECT_EQ(entry.result.has_value(), entry.repo_id == RepoID(1)) << entry.repo_id;
    // The versions must equal those of the first pass although the results were read again, so the
    // time of reading must not influence them.
    EXPECT_EQ(entry.version, versions[entry.repo_id]);
    EXPECT_FALSE(entry.generation.empty());
  }

  // Batch v1 answers the same page.
  Answer one;
  v1::BatchResponse legacy = Batch(Request(v1::kBatchSchemaV1), &one);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(legacy.entries.size(), 4u);
}

TEST_F(BatchTest, RefusalsOfScopeCursorChunkAndSource) {
  Repositories(6);
  // Taken before the second StoreView, so it belongs to generation 8 while the stored view moves
  // to 9 with the same repositories.
  const std::string old_scope = Scope();
  // Only the generation changes.
  StoreView([] {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(RepoID(i));
    return ids;
  }(), 9);
  v1::BatchRequest stale = Request();
  stale.scope = old_scope;
  Answer changed;
  Batch(stale, &changed);
  EXPECT_EQ(changed.status, 70);
  EXPECT_EQ(changed.err,
            "reservation batch: reservation batch authority changed; refresh client view\n");
  EXPECT_TRUE(changed.out.empty());

  // A continuation for a repository of the second page, asked on the first.
  v1::BatchRequest chunk = Request();
  // The first page holds RepoID(0) to RepoID(3), so RepoID(5) lies outside it. The page check
  // precedes the reads, so the made-up version is never compared.
  chunk.chunk = v1::BatchChunkRequest{RepoID(5), std::string(64, 'a'), 1048576};
  Answer outside;
  Batch(chunk, &outside);
  EXPECT_EQ(outside.status, 70);
  EXPECT_EQ(outside.err, "reservation batch: reservation chunk outside authorized page\n");

  v1::BatchRequest last = Request();
  // Nothing follows the last repository, and such a cursor is refused instead of answered with an
  // empty page. A client therefore has to stop when `next` is empty.
  last.after = RepoID(5);
  Answer cursor;
  Batch(last, &cursor);
  EXPECT_EQ(cursor.status, 70);
  EXPECT_EQ(cursor.err, "reservation batch: invalid reservation cursor\n");

  // Listed active, deleted for the realm.
  repoworker::testing::AuthorityRecords records(server_.config.ServiceWorkingCopy);
  // Only the record changes and the view still lists the repository as active, so the scope
  // matches and the refusal comes from the check on the result that was read.
  records.Repository(RepoID(2), kRealm, "deleted");
  Answer deleted;
  Batch(Request(), &deleted);
  EXPECT_EQ(deleted.status, 70);
  EXPECT_EQ(deleted.err, "reservation batch: invalid reservation batch source\n");

  // A malformed request gets status 65 and its own message prefix, unlike the well-formed requests
  // above, which are refused with 70.
  Answer invalid = Query("{\"schema\":\"torvex.reservation-batch/v1\",\"scope\":\"x\"}");
  EXPECT_EQ(invalid.status, 65);
  EXPECT_EQ(invalid.err, "reservation batch request: invalid reservation batch request\n");
}

TEST_F(BatchTest, LargeResultTravelsInChunks) {
  Repositories(1);
  const std::string d = server_.dir();
  const std::string repo = d + "/repos/" + RepoID(0);
  std::string comment;
  // The 40000 lines come to 1548890 bytes: 34 fixed bytes each, plus 188890 digits. That alone
  // puts the result above 1 MiB.
  for (int i = 0; i < 40000; ++i) comment += "line " + std::to_string(i) + " of a long note on the plans\n";
  WriteFile(d + "/comment.txt", comment);
  // The long text becomes the comment of a lock on big.txt, so a single reservation makes the
  // result large.
  ASSERT_EQ(std::system(("cd " + d + " && /usr/bin/svn co -q file://" + repo + " big-wc && cd big-wc && echo x > big.txt && /usr/bin/svn add -q big.txt && /usr/bin/svn ci -q -m big --username " + kClient + " && /usr/bin/svn lock -q -F ../comment.txt --username " + kClient + " big.txt").c_str()), 0);

  v1::BatchRequest request = Request();
  Answer first;
  v1::BatchResponse response = Batch(request, &first);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(response.entries.size(), 1u);
  v1::BatchEntry entry = response.entries[0];
  // A result too large for the entry is replaced by its first chunk; the entry does not carry
  // both.
  ASSERT_FALSE(entry.result);
  ASSERT_TRUE(entry.chunk);
  EXPECT_EQ(entry.chunk->offset, 0);
  const std::int64_t total = entry.chunk->total;
  ASSERT_GT(total, 1048576);
  std::string content(entry.chunk->data.begin(), entry.chunk->data.end());
  while (static_cast<std::int64_t>(content.size()) < total) {
    v1::BatchRequest next = Request();
    // Each continuation names the version from the first answer and uses the number of bytes
    // collected so far as its offset, so the pieces join without gap or overlap.
    next.chunk = v1::BatchChunkRequest{RepoID(0), entry.version,
                                       static_cast<std::int64_t>(content.size())};
    Answer more;
    v1::BatchResponse part = Batch(next, &more);
    ASSERT_EQ(more.status, 0) << more.err;
    ASSERT_EQ(part.entries.size(), 1u);
    ASSERT_TRUE(part.entries[0].chunk);
    EXPECT_EQ(part.entries[0].chunk->offset, static_cast<std::int64_t>(content.size()));
    ASSERT_TRUE(part.chunk);
    content.append(part.entries[0].chunk->data.begin(), part.entries[0].chunk->data.end());
  }
  EXPECT_EQ(static_cast<std::int64_t>(content.size()), total);
  v1::Result rebuilt;
  ASSERT_FALSE(base::json::Decode(content, rebuilt));
  // These four fields are taken from the entry and not from the chunked content, and are put in
  // place before the result is encoded and parsed as a whole.
  rebuilt.as_of = entry.as_of;
  rebuilt.generation = entry.generation;
  rebuilt.view_generated_at = entry.view_generated_at;
  rebuilt.storage_write = entry.storage_write;
  base::Result<std::string> whole = base::json::EncodeCompact(rebuilt);
  base::Result<v1::Result> parsed = v1::ParseResult(*whole);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_TRUE(parsed->reservations);
  ASSERT_EQ(parsed->reservations->size(), 1u);
  // Compared as a flag: a diff of 1.5 MB takes gtest minutes.
  EXPECT_TRUE((*parsed->reservations)[0].comment == comment);
  // The version computed from the joined result must equal the announced one, so a client can
  // check what it has assembled.
  base::Result<std::string> version = v1::BatchVersion(request.scope, rebuilt);
  EXPECT_EQ(*version, entry.version);
}

TEST_F(BatchTest, ObservationChangesAreRetriedTwice) {
  Repositories(1);
  const std::string observed = ObservationDir();
  // Holds how many more svnadmin runs shall change the epoch. The script lowers it and writes a
  // new random epoch before handing over to the real svnadmin.
  const std::string count = server_.dir() + "/changes";
  // Each run moves the epoch while changes remain.
  SetSvnadmin("n=$(cat '" + count + "'); if [ \"$n\" -gt 0 ]; then echo $((n-1)) > '" + count +
              "'; umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n' > '" + observed +
              "/.observation-epoch'; fi; exec /usr/bin/svnadmin \"$@\"");
  struct Case {
    int changes;
    // With 2 changes the first two attempts fail the fence and the third succeeds. With 3 changes
    // all three fail, and no fourth attempt may hide that.
    int status;
  } cases[] = {{2, 0}, {3, 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    WriteFile(count, std::to_string(c.changes) + "\n");
    const auto start = std::chrono::steady_clock::now();
    Answer a;
    v1::BatchResponse response = Batch(Request(), &a);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, c.status) << a.err;
    // Both cases go through both waits, 100 ms and 200 ms, so neither can finish in less than 300
    // ms.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    if (c.status == 0) {
      EXPECT_EQ(response.entries.size(), 1u);
    } else {
      EXPECT_EQ(a.err,
                "reservation batch: server state changed during observation; reconciliation "
                "required\n");
      EXPECT_TRUE(a.out.empty());
    }
  }
}

TEST_F(BatchTest, EmptyViewAndTenKibRequest) {
  StoreView({}, 8);
  v1::BatchRequest request = Request();
  // None of these repositories is in the view; known versions for unlisted ones have to be
  // accepted and leave no trace in the answer.
  for (int i = 0; i < 80; ++i) request.known[RepoID(100 + i)] = std::string(64, 'e');
  base::Result<std::string> text = base::json::EncodeCompact(request);
  // JSON allows trailing spaces, so they bring the request to exactly 10240 bytes. The 80 entries
  // take about 8.5 KB, which keeps the subtraction from wrapping around.
  std::string padded = *text + std::string(10 * 1024 - text->size(), ' ');
  ASSERT_EQ(padded.size(), 10u * 1024);
  Answer a = Query(padded);
  ASSERT_EQ(a.status, 0) << a.err;
  // Comparing the full text fixes the field order and shows that empty cursors and lists are
  // written out, while an absent chunk is omitted.
  EXPECT_EQ(a.out, "{\"schema\":\"torvex.reservation-batch/v2\",\"server_id\":\"files-example\","
                   "\"client_id\":\"" + std::string(kClient) + "\",\"realm_id\":\"" + kRealm +
                   "\",\"scope\":\"" + request.scope +
                   "\",\"after\":\"\",\"next\":\"\",\"repositories\":[],\"entries\":[]}\n");
}

}  // namespace
}  // namespace torvex::servertool
