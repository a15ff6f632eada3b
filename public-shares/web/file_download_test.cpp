/*
 * Sends downloads through the whole handler, with a cache in a temporary directory and a test
 * backend that counts its checks and fetches. The tests compare status, headers and body with
 * those counters, which shows whether bytes came from the cache or from another fetch. Handler,
 * cache and counters last for one test, so later requests build on earlier ones and expected
 * counts add up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/url.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/visits/visit.hpp"
#include "public-shares/web/fetch_coordinator.hpp"
#include "public-shares/web/handler.hpp"
#include "public-shares/web/leaf_backend_testing.hpp"
#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web {
namespace {

// Exactly kMinVisitKeyBytes long; one byte less would turn each answer into the not-found page.
const std::string kVisitKey(32, 'k');
const std::string kID = "abcdefghij012345";
const std::string kOtherID = "zzzzzzzzzz012345";
const std::string kCacheKey = "ab" + std::string(62, '1');
const base::Time kNow = base::Time::FromUnix(1'800'000'000);
// 0123456789 repeated: a misplaced block shows.
const std::string kBytes = [] {
  // The byte at offset n is the digit n % 10, and the length of 100 matches the size listed in
  // SetUp.
  std::string s;
  for (int i = 0; i < 100; ++i) s += std::to_string(i % 10);
  return s;
}();

class FileDownloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("file-download-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    tmp_ = *dir;
    backend_ = std::make_shared<LeafBackend>();
    backend_->projection = channel::testShare();
    // Both objects are listed, but only kID gets a leaf below, so kOtherID passes the listing and
    // then has its permit refused.
    backend_->projection.Objects = {{kID, "docs/Raport roczny.pdf", 100},
                                    {kOtherID, "missing.bin", 1}};
    backend_->leaves[kID] = {kCacheKey, "docs/Raport roczny.pdf", kBytes};
    h_.Backend = backend_;
    h_.VisitKey = kVisitKey;
    h_.Now = [] { return kNow; };
    h_.Fetches = std::make_shared<FetchCoordinator>();
    h_.Cache = testCache(tmp_ + "/root", 1 << 20);
  }
  void TearDown() override {
    // The handler outlives TearDown, so its cache is let go before the directory under it is
    // removed.
    h_.Cache.reset();
    std::filesystem::remove_all(tmp_);
  }

  // A visit token escaped for the query, valid for one hour after kNow. The same claims must sign
  // to the same token, since a test compares a Location with a second call.
  [[nodiscard]] std::string visit(std::int64_t revision = 1) const {
    const visits::visit claims{1,        backend_->projection.ChannelID,
                               revision, "proof-" + std::to_string(revision),
                               "open",   kNow.unix_seconds() + 3600};
    return base::QueryEscape(*visits::signVisit(kVisitKey, claims));
  }
  Recorder serve(const std::string& method, const std::string& route, const std::string& id,
                 const std::string& range = "") {
    Recorder w;
    base::HTTPRequest r = testRequest(method, "/acme/photos/" + route + "/" + id + "?v=" + visit());
    if (!range.empty()) r.header.Set("Range", range);
    h_.ServeHTTP(w, r);
    return w;
  }

  std::string tmp_;
  std::shared_ptr<LeafBackend> backend_;
  Handler h_;
};

TEST_F(FileDownloadTest, CachedDownloadsFetchOnceAndServeRanges) {
  Recorder cold = serve("GET", "file", kID);
  ASSERT_EQ(cold.status, 200) << cold.body;
  EXPECT_EQ(cold.body, kBytes);
  EXPECT_EQ(cold.sent.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(cold.sent.Get("Content-Disposition"),
            "attachment; filename=\"docs/Raport roczny.pdf\"");
  EXPECT_EQ(cold.sent.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(cold.sent.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(cold.sent.Get("Content-Length"), "100");

  // Both ends of the range count: offsets 25 to 34 are ten bytes, from digit 5 round to digit 4.
  Recorder part = serve("GET", "file", kID, "bytes=25-34");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "5678901234");
  EXPECT_EQ(part.sent.Get("Content-Range"), "bytes 25-34/100");
  EXPECT_EQ(backend_->fetches.load(), 1);
}

// HEAD takes its length from the opened cache entry, so a miss has to fetch the object even though
// no body goes out. The GET after it is served from that entry.
TEST_F(FileDownloadTest, HeadOnAColdCacheFillsAndSendsNoBody) {
  Recorder head = serve("HEAD", "file", kID);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.Get("Content-Length"), "100");
  EXPECT_EQ(backend_->fetches.load(), 1);
  EXPECT_EQ(serve("GET", "file", kID).body, kBytes);
  EXPECT_EQ(backend_->fetches.load(), 1);
}

// Without a cache the body is passed on as it arrives, so a request for one byte still gets all
// 100 with status 200.
TEST_F(FileDownloadTest, WithoutACacheTheFetchStreamsWholeAndRangesAreIgnored) {
  h_.Cache.reset();
  Recorder w = serve("GET", "file", kID, "bytes=0-0");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kBytes);
  EXPECT_EQ(w.sent.Get("Content-Length"), "100");
  EXPECT_FALSE(w.sent.Has("Cache-Control"));
  EXPECT_FALSE(w.sent.Has("Accept-Ranges"));
  EXPECT_FALSE(w.aborted);

  Recorder head = serve("HEAD", "file", kID);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // A body shorter than announced breaks the answer off.
  backend_->body_cut = 40;
  Recorder cut = serve("GET", "file", kID);
  // The status and a length of 100 go out before the first read, so after 40 bytes only an abort
  // can show that the rest is missing.
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, kBytes.substr(0, 40));
  EXPECT_TRUE(cut.aborted);
}

TEST_F(FileDownloadTest, PrepareFillsTheCacheAndRedirectsToTheFile) {
  Recorder w = serve("GET", "get", kID);
  ASSERT_EQ(w.status, 303) << w.body;
  EXPECT_EQ(w.sent.Get("Location"), "/acme/photos/file/" + kID + "?v=" + visit());
  EXPECT_EQ(backend_->fetches.load(), 1);
  EXPECT_EQ(serve("GET", "get", kID).status, 303);
  EXPECT_EQ(serve("GET", "file", kID).body, kBytes);
  EXPECT_EQ(backend_->fetches.load(), 1);
  // HEAD is no way to prepare.
  EXPECT_EQ(serve("HEAD", "get", kID).status, 404);

  // Without a cache nothing is fetched before the download.
  h_.Cache.reset();
  EXPECT_EQ(serve("GET", "get", kID).status, 303);
  // Still the single fetch from the first half of the test.
  EXPECT_EQ(backend_->fetches.load(), 1);
}

// After one refusal the handler checks again at the latest revision and signs a new visit, so the
// redirect carries revision 2 instead of 1.
TEST_F(FileDownloadTest, ARefusedPermitIsTriedOnceMoreAtTheLatestRevision) {
  backend_->latest = 2;
  backend_->refuse_checks = 1;
  Recorder w = serve("GET", "get", kID);
  ASSERT_EQ(w.status, 303);
  const std::string location = w.sent.Get("Location");
  EXPECT_NE(location, "/acme/photos/file/" + kID + "?v=" + visit());
  // ParseQuery undoes the URL escaping; verifyVisit is given the bare token.
  const auto query = base::ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_TRUE(query && query->contains("v"));
  const std::string token = query->at("v").front();
  const auto claims = visits::verifyVisit(kVisitKey, token, backend_->projection, kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Revision, 2);
  EXPECT_EQ(backend_->checks.load(), 2);

  // Refused again: not found, after at most two checks.
  backend_->refuse_checks = 2;
  EXPECT_EQ(serve("GET", "file", kID).status, 404);
  // Two checks from the first request plus two from this one.
  EXPECT_EQ(backend_->checks.load(), 4);
}

// The cached round comes first because the reset lasts for the rest of the test. Both kID cases
// also need the cache to stay empty after a failed fetch, or a stored entry would answer 200.
TEST_F(FileDownloadTest, FailuresAnswer503OnlyForUnavailableStorage) {
  struct Case {
    const char* name;
    base::Error fetch_error;
    std::string id;
    int status;
  };
  const std::vector<Case> cases = {
      {"authority storage unavailable", storage::ErrUnavailable, kID, 503},
      {"fetch refused", base::Error::New("public share resource not found"), kID, 404},
      {"permit refused", {}, kOtherID, 404},
  };
  for (const bool cached : {true, false}) {
    if (!cached) h_.Cache.reset();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cached ? " cached" : " uncached"));
      // Empty in the permit case, so its 404 can only come from the refused permit.
      backend_->fetch_error = c.fetch_error;
      Recorder w = serve("GET", "file", c.id);
      EXPECT_EQ(w.status, c.status);
      if (c.status == 503) {
        EXPECT_EQ(w.sent.Get("Retry-After"), "60");
        EXPECT_EQ(w.body, "Pobieranie chwilowo niedostępne. Spróbuj ponownie później.\n");
      }
    }
  }
}

// The listing is consulted before a permit is asked for, so an unlisted id ends in a page with
// zero checks.
TEST_F(FileDownloadTest, AnObjectTheShareNoLongerListsShowsTheLatestListingWithTheNotice) {
  Recorder w = serve("GET", "file", "qqqqqqqqqq012345");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("Ten plik nie jest już częścią tego udostępnienia."), std::string::npos);
  EXPECT_EQ(backend_->checks.load(), 0);
  // A visit that does not verify is not found.
  Recorder bad;
  // Built by hand, since serve() adds a visit that verifies.
  base::HTTPRequest r = testRequest("GET", "/acme/photos/file/" + kID + "?v=x.y");
  h_.ServeHTTP(bad, r);
  EXPECT_EQ(bad.status, 404);
}

}  // namespace
}  // namespace torvex::publicshares::web
