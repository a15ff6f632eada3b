/*
 * Runs the bundle route end to end: a signed visit and a form go into Handler, with a real cache
 * store in a temporary folder and a substitute backend behind it. The archive that comes out is
 * read by Python's zipfile, which shares no code with the writer. After many of the requests the
 * store is swept at a later time, and the number of entries removed shows whether a pin was left
 * behind. Two tests call the preparation directly to reach failures in the middle of a bundle.
 */
#include "public-shares/web/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <semaphore>

#include "base/files.hpp"
#include "base/tool_testing.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/visits/subject.hpp"
#include "public-shares/visits/visit.hpp"
#include "public-shares/web/fetch_coordinator.hpp"
#include "public-shares/web/bundle_form.hpp"
#include "public-shares/web/leaf_backend_testing.hpp"
#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web {
namespace {

// Shared by token() and the handler: visits signed with another key would not be accepted.
const std::string kVisitKey(32, 'k');
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// Makes a full-length cache key from one letter, which is why the data file of key('b') is found
// under a folder named bb.
std::string key(char c) { return std::string(64, c); }

// Names, sizes and bytes of an archive as Python's zipfile reads it,
// one line per entry; "bad" when it is no readable archive.
constexpr const char* kReadZip = R"(
import io, sys, zipfile
try:
    with zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read())) as z:
        for i in z.infolist():
            print(i.filename, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,
                  z.read(i).decode(), sep='|')
except Exception as e:
    print('bad', type(e).__name__)
)";

// Needs Python at this path on the test machine. The script catches its own exceptions, so a
// broken archive gives a line to compare instead of empty output.
std::string readZip(const std::string& archive) {
  return base::testing::RunTool("/usr/bin/python3", {"-c", kReadZip}, archive).stdout_data;
}

// Answers Check as stale for revision 1 and enters at revision 2 with
// `fresh`; everything else comes from the leaf backend.
class RevisedBackend final : public Backend {
 public:
  explicit RevisedBackend(std::shared_ptr<LeafBackend> leaves) : leaves_(std::move(leaves)) {}
  // Must be filled before the first request, as Enter hands it out.
  channel::Projection fresh;

  base::Result<authority::ObjectPermit> Check(
      const base::Context& ctx, const authority::ObjectRequest& request) const override {
    // A plain error, not ErrUnavailable, so the route takes its refresh path.
    if (request.Revision == 1) return base::Fail(base::Error::New("stale revision"));
    return leaves_->Check(ctx, request);
  }
  base::Result<authority::Entry> Enter(const base::Context&, const std::string&,
                                       const std::string&) const override {
    // Revision 2 is what lets the next Check through to the leaf backend.
    return authority::Entry{fresh, 2, "proof-2"};
  }
  base::Result<authority::FetchedLeaf> Fetch(
      const base::Context& ctx, const authority::ObjectRequest& request) const override {
    return leaves_->Fetch(ctx, request);
  }
  base::Result<channel::Projection> Inspect(const std::string& a,
                                            const std::string& s) const override {
    return leaves_->Inspect(a, s);
  }
  base::Result<channel::UploadProjection> InspectUpload(const std::string& a,
                                                        const std::string& s) const override {
    return leaves_->InspectUpload(a, s);
  }
  base::Error RequestRecipientOTP(const base::Context& ctx,
                                  const recipientotp::Request& r) const override {
    return leaves_->RequestRecipientOTP(ctx, r);
  }
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context& ctx, const recipientotp::VerifyRequest& r) const override {
    return leaves_->VerifyRecipientOTP(ctx, r);
  }
  base::Result<channel::Projection> InspectAt(const base::Context& ctx, const std::string& a,
                                              const std::string& s,
                                              std::int64_t revision) const override {
    return leaves_->InspectAt(ctx, a, s, revision);
  }
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context& ctx, const authority::UploadStatusRequest& r) const override {
    return leaves_->UploadStatus(ctx, r);
  }

 private:
  std::shared_ptr<LeafBackend> leaves_;
};

// A handler over a share of three objects with 5, 3 and 4 bytes. The limits set here, 3 files and
// 12 bytes, match it exactly, so a test can cross either one by lowering a single number.
class BundleRouteTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("bundle-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    tmp_ = *dir;
    backend_ = std::make_shared<LeafBackend>();
    // A reference, so the lines below change the backend's own projection.
    channel::Projection& p = backend_->projection;
    p = channel::testShare();
    p.RevisionAt = base::Time::FromUnix(1'700'000'000);  // 2023-11-14 22:13:20 UTC
    // Two names differ only in case, which forces a rename inside the archive.
    p.Objects = {{"id-1", "docs/Raport.pdf", 5}, {"id-2", "docs/raport.PDF", 3},
                 {"id-3", "top.txt", 4}};
    // The lengths of these texts agree with the sizes listed in the projection.
    backend_->leaves["id-1"] = {key('a'), "docs/Raport.pdf", "first"};
    backend_->leaves["id-2"] = {key('b'), "docs/raport.PDF", "two"};
    backend_->leaves["id-3"] = {key('c'), "top.txt", "abcd"};
    cache::StoreOptions options;
    // Fixed figures in place of the real file system keep the outcome independent of the machine.
    options.stat_fs = [](const std::string&) -> base::Result<storage::FsStats> {
      return storage::FsStats{1ULL << 30, 4096};
    };
    h_.Cache = std::make_shared<cache::Store>(
        cache::Config{tmp_ + "/root", std::chrono::hours(1), 1 << 20}, options);
    h_.Backend = backend_;
    h_.Fetches = std::make_shared<FetchCoordinator>();
    h_.VisitKey = kVisitKey;
    h_.MaxBundleFiles = 3;
    h_.MaxBundleSize = 12;
    h_.BundleSlots = std::make_shared<std::binary_semaphore>(1);
    // The clock stands still, so token expiry and cache times are reckoned from one instant.
    h_.Now = [] { return kNow; };
  }
  void TearDown() override {
    // The handler lets go of the store before its folder is removed.
    h_.Cache.reset();
    std::filesystem::remove_all(tmp_);
  }

  // Signs a visit for revision 1 that ends an hour after the fixed clock. It is built from the
  // projection as it stands at the call, so a test may change the share first and still get a
  // token that fits.
  std::string token() {
    const channel::Projection& p = backend_->projection;
    const visits::visit claims{1, p.ChannelID, 1, "proof", visits::policySubject(p),
                               kNow.unix_seconds() + 3600};
    return *visits::signVisit(kVisitKey, claims);
  }
  Recorder post(const std::string& body, const std::string& query = "") {
    // `query` is glued straight to the token: "&invite=..." adds a parameter, while "x" alters the
    // token itself.
    base::HTTPRequest r =
        testRequest("POST", "/acme/photos/bundle?v=" + token() + query);
    setBody(r, "application/x-www-form-urlencoded", body);
    Recorder w;
    h_.ServeHTTP(w, r);
    return w;
  }
  // Every pin released: each cached entry can be swept once expired.
  std::int64_t sweptLater() {
    // Two hours ahead lies past the one hour given to the store. An entry still pinned would be
    // missing from the count.
    storage::SweepOutcome out = h_.Cache->Sweep(base::Background(), kNow.add(std::chrono::hours(2)));
    return out.first.Entries;
  }

  std::string tmp_;
  std::shared_ptr<LeafBackend> backend_;
  Handler h_;
};

TEST_F(BundleRouteTest, WholeShareStreamsEveryEntryWithUniqueNamesAndTheShareDate) {
  Recorder w = post("all=1");
  ASSERT_EQ(w.status, 200) << w.body.substr(0, 200);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/zip");
  EXPECT_EQ(w.sent.Get("Content-Disposition"), "attachment; filename=photos.zip");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "private, no-store");
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  // The second name equals the first when case is ignored, so it gets " (2)" before its extension.
  EXPECT_EQ(readZip(w.body),
            "docs/Raport.pdf|2023-11-14 22:13:20|first\n"
            "docs/raport (2).PDF|2023-11-14 22:13:20|two\n"
            "top.txt|2023-11-14 22:13:20|abcd\n");
  // The cache starts empty, so each object is fetched once.
  EXPECT_EQ(backend_->fetches, 3);
  // A second bundle is served from the cache, and no pin outlives either.
  EXPECT_EQ(post("folder=docs").status, 200);
  EXPECT_EQ(backend_->fetches, 3);
  EXPECT_EQ(sweptLater(), 3);
}

TEST_F(BundleRouteTest, EarlySharesAreDatedAtTheFormatsFirstDay) {
  backend_->projection.RevisionAt = base::Time::FromUnix(0);
  // Both stamps lie before 1980, the year from which ZIP dates count, so the entry cannot carry
  // either of them.
  backend_->projection.UpdatedAt = base::Time::FromUnix(315'000'000);  // 1979
  Recorder w = post("object=id-3");
  ASSERT_EQ(w.status, 200);
  // A bundle of ticked ids has a suffix after the slug, unlike one of the whole share.
  EXPECT_EQ(w.sent.Get("Content-Disposition"), "attachment; filename=photos-wybrane.zip");
  EXPECT_EQ(readZip(w.body), "top.txt|1980-01-02 00:00:00|abcd\n");
}

TEST_F(BundleRouteTest, LimitsAreInclusive) {
  // Three objects of 12 bytes in all: exactly both limits.
  EXPECT_EQ(post("all=1").status, 200);
  h_.MaxBundleFiles = 2;
  EXPECT_EQ(post("all=1").status, 404);
  // Two files of 5 + 3 = 8 bytes stay within both limits.
  EXPECT_EQ(post("object=id-1&object=id-2").status, 200);
  h_.MaxBundleFiles = 3;
  h_.MaxBundleSize = 11;
  // The first two leaves take 8 of the 11 bytes, and the last needs 4 where 3 are left.
  Recorder w = post("all=1");
  EXPECT_EQ(w.status, 404);
  EXPECT_TRUE(w.body.find("application/zip") == std::string::npos);
  // The leaf that did not fit is counted too: its pin was dropped although it never joined the
  // list.
  EXPECT_EQ(sweptLater(), 3);
}

TEST_F(BundleRouteTest, RefusalsAnswerNotFoundAndUnknownTicksGoBackToTheListing) {
  // One known id does not save the request: a selection that is only partly found is not packed.
  // The invitation comes back in the redirect with its space written as a plus sign.
  Recorder w = post("object=id-1&object=gone", "&invite=inv%201");
  ASSERT_EQ(w.status, 303);
  const std::string location = w.sent.Get("Location");
  EXPECT_TRUE(location.starts_with("/acme/photos?invite=inv+1&v=")) << location;
  EXPECT_TRUE(location.ends_with("&notice=select")) << location;
  EXPECT_EQ(post("").status, 303);
  EXPECT_EQ(post("folder=nothing").status, 303);

  EXPECT_EQ(post("all=1", "x").status, 404);  // a broken visit
  base::HTTPRequest r = testRequest("POST", "/acme/photos/bundle?v=" + token());
  // The ten characters before the padding push the body ten bytes over the limit.
  setBody(r, "application/x-www-form-urlencoded", "all=1&pad=" + std::string(kMaxBundleForm, 'p'));
  Recorder big;
  h_.ServeHTTP(big, r);
  EXPECT_EQ(big.status, 404);

  backend_->projection.Objects.clear();
  EXPECT_EQ(post("all=1").status, 404);  // nothing to bundle
  // None of the requests above got as far as fetching a leaf.
  EXPECT_EQ(backend_->fetches, 0);
}

TEST_F(BundleRouteTest, WithoutCacheOrLimitsOrSlotThereAreNoBundles) {
  // A second owner keeps the store alive while the handler has none, so it can be put back.
  std::shared_ptr<cache::Store> store = h_.Cache;
  h_.Cache.reset();
  EXPECT_EQ(post("all=1").status, 404);
  h_.Cache = store;
  h_.MaxBundleSize = 0;
  EXPECT_EQ(post("all=1").status, 404);
  h_.MaxBundleSize = 12;
  // Plays another request that holds the only slot. The route has to refuse at once; if it waited,
  // this test would hang.
  h_.BundleSlots->acquire();
  EXPECT_EQ(post("all=1").status, 404);
  h_.BundleSlots->release();
  EXPECT_EQ(post("all=1").status, 200);
  // The slot came back after the bundle.
  EXPECT_TRUE(h_.BundleSlots->try_acquire());
  h_.BundleSlots->release();
  // Only the one successful request reached the backend, with three objects.
  EXPECT_EQ(backend_->fetches, 3);
}

TEST_F(BundleRouteTest, UnavailableStorageIsTheDownloadFailure) {
  // Wrapped, but still recognisable: the route asks with is(), so the error has to keep its
  // identity on the way up from the fetch.
  backend_->fetch_error = base::Wrapf(storage::ErrUnavailable, "{}: authority answered 503");
  // Preparation stops at id-1, the first object, and leaves the other two alone.
  Recorder w = post("all=1");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.sent.Get("Retry-After"), "60");
  // Only one attempt: an unavailable storage is not retried.
  EXPECT_EQ(backend_->fetches, 1);
}

TEST_F(BundleRouteTest, AStalePermitIsRetriedOnceAgainstTheLatestContent) {
  // The token names revision 1, which this backend refuses, so each post below has to pass through
  // the refresh.
  auto revised = std::make_shared<RevisedBackend>(backend_);
  revised->fresh = backend_->projection;
  // Only the fresh copy loses the object. The first selection still finds id-3, and the second one
  // misses it.
  revised->fresh.Objects.pop_back();  // top.txt left the share
  h_.Backend = revised;
  Recorder w = post("object=id-2");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(readZip(w.body), "docs/raport.PDF|2023-11-14 22:13:20|two\n");
  // A tick the latest content lacks: no second trip to the listing.
  EXPECT_EQ(post("object=id-3").status, 404);
  EXPECT_EQ(post("all=1").status, 200);
  // id-1 and id-2 were cached. id-3 never was, because its permit was refused before a fetch.
  EXPECT_EQ(sweptLater(), 2);
}

TEST_F(BundleRouteTest, AnUnreadableLeafAbortsWithoutTheCentralDirectory) {
  // Unsigned claims will do here: prepareBundle reads only the channel id, the revision and the
  // proof.
  const visits::visit claims{1, backend_->projection.ChannelID, 1, "proof", "open", 0};
  base::Result<std::vector<bundleLeaf>> leaves =
      prepareBundle(h_, base::Background(), backend_->projection.Objects, claims);
  ASSERT_TRUE(leaves) << leaves.error().text();
  Recorder whole;
  // Writing closes the readers but not the leases, so the same pins serve the second archive
  // below.
  writeBundleArchive(whole, *leaves, kNow);
  EXPECT_FALSE(whole.aborted);
  EXPECT_TRUE(readZip(whole.body).starts_with("docs/Raport.pdf|")) << readZip(whole.body);

  // The second entry's data shrinks on disk while pinned: its lease no
  // longer opens.
  const std::string data = tmp_ + "/root/objects/bb/" + key('b') + ".data";
  // The entry had three bytes. The first leaf is untouched, so the failure comes after data has
  // already gone out.
  ASSERT_EQ(::truncate(data.c_str(), 1), 0);
  Recorder w;
  writeBundleArchive(w, *leaves, kNow);
  EXPECT_TRUE(w.aborted);
  // Entries are stored uncompressed, so the text of the first leaf can be found as it is.
  EXPECT_NE(w.body.find("first"), std::string::npos);
  // These bytes mark the end record of a ZIP, and the ones below an entry of its central
  // directory. Without them a reader cannot list the archive.
  EXPECT_EQ(w.body.find("PK\x05\x06"), std::string::npos);
  EXPECT_EQ(w.body.find("PK\x01\x02"), std::string::npos);
  EXPECT_TRUE(readZip(w.body).starts_with("bad")) << readZip(w.body);
  // Called twice on purpose: the leases stay in the list, and dropping them again must do no harm.
  closeBundle(*leaves);
  closeBundle(*leaves);
  // The shrunken entry is swept as well, so the failed read left no pin on it.
  EXPECT_EQ(sweptLater(), 3);
}

TEST_F(BundleRouteTest, PreparationReleasesItsPinsOnAFailure) {
  // By the time this object is refused, id-1 and id-2 are already pinned, so preparation has two
  // leases to give back.
  backend_->leaves.erase("id-3");  // refused permit for the last object
  base::Result<std::vector<bundleLeaf>> leaves = prepareBundle(
      h_, base::Background(), backend_->projection.Objects,
      visits::visit{1, backend_->projection.ChannelID, 1, "proof", "open", 0});
  ASSERT_FALSE(leaves);
  // Both entries cached before the refusal can be removed, which shows that their pins are gone.
  EXPECT_EQ(sweptLater(), 2);
}

}  // namespace
}  // namespace torvex::publicshares::web
