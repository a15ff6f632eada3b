/*
 * Checks the path of a cache fill from the coordinator up to the HTTP answer. The first tests
 * drive FetchCoordinator alone, with promises that hold a fill open while other callers arrive.
 * The fixture then joins a Handler, a fake backend and a real store in a temporary directory, and
 * counts fetches to see when the cache or a running fill was used. The last test checks how a
 * failed fill is shown to the visitor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/web/fetch_coordinator.hpp"
#include "public-shares/web/handler.hpp"
#include "public-shares/web/leaf_backend_testing.hpp"
#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that must succeed. The 50 and 100 ms waits do the opposite: they expect a
// timeout, as a sign that a call is still blocked.
constexpr auto kWait = 10s;
// 2 + 62 = 64 characters; the other keys in these tests have the same shape, with a different
// prefix and fill digit.
const std::string kKey = "ab" + std::string(62, '1');
const std::string kID = "abcdefghij012345";

authority::ObjectRequest Request() {
  return {"cccccccc-0000-4000-8000-000000000001", kID, 1, "proof"};
}

// The shared result is a failure on purpose: the second caller's own fill would return ok, so
// getting the failure proves that it was handed the first one's outcome.
TEST(FetchCoordinator, LaterCallersWaitForTheRunningFillAndShareItsResult) {
  FetchCoordinator fc;
  std::promise<void> entered;
  std::promise<void> finish;
  std::shared_future<void> finish_f = finish.get_future().share();
  const base::Error failed = base::Error::New("fetch failed");
  int runs = 0;
  auto first = std::async(std::launch::async, [&] {
    return fc.Do(base::Background(), "k", [&] {
      ++runs;
      entered.set_value();
      finish_f.wait();
      return failed;
    });
  });
  // Once the fill has signalled, "k" is registered as pending, so the second call cannot become
  // the one that starts the fill.
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] {
    return fc.Do(base::Background(), "k", [&] {
      ++runs;
      return base::Error{};
    });
  });
  // A fill of another key runs beside it.
  EXPECT_TRUE(fc.Do(base::Background(), "other", [] { return base::Error{}; }).ok());
  // Still waiting, because the first fill is blocked on finish. Without this check the second call
  // might not have joined before the fill ended.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  finish.set_value();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(first.get().is(failed));
  EXPECT_TRUE(second.get().is(failed));
  // The counter is a plain int; reading it here is sound because both futures have been collected.
  EXPECT_EQ(runs, 1);
  // Nothing stays pending: the next caller runs its own fill.
  EXPECT_TRUE(fc.Do(base::Background(), "k", [&] {
                  ++runs;
                  return base::Error{};
                }).ok());
  EXPECT_EQ(runs, 2);
}

// Cancelling a waiter must release that waiter alone. The fill runs under the context of the
// caller who started it, so it neither stops nor loses its result.
TEST(FetchCoordinator, AWaiterWhoseContextEndsReturnsAtOnceAndTheFillGoesOn) {
  FetchCoordinator fc;
  std::promise<void> entered;
  std::promise<void> finish;
  std::shared_future<void> finish_f = finish.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return fc.Do(base::Background(), "k", [&] {
      entered.set_value();
      finish_f.wait();
      return base::Error{};
    });
  });
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread gets its own copy of the context, while cancel() is called from the test's thread.
  auto waiter = std::async(
      std::launch::async, [&, ctx = ctx] { return fc.Do(ctx, "k", [] { return base::Error{}; }); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  // Ending the context runs the callback the waiter registered in Do, which wakes it although the
  // fill is not done.
  cancel();
  ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(waiter.get().is(base::ErrCanceled));
  // An already ended context returns at once too.
  EXPECT_TRUE(fc.Do(ctx, "k", [] { return base::Error{}; }).is(base::ErrCanceled));
  // The first call is still blocked on finish, so the cancelled waiters did not end it.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  finish.set_value();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  // The fill's own ok comes back, not the cancellation seen by the waiters.
  EXPECT_TRUE(first.get().ok());
}

// A Handler with a fake backend that offers one leaf, a fresh coordinator and a store under a
// temporary directory. Tests change single parts of it before they call fillCache.
class CacheFillTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("cache-fill-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    tmp_ = *dir;
    backend_ = std::make_shared<LeafBackend>();
    backend_->projection = channel::testShare();
    // The leaf is offered under the key the tests ask for, so by default the key comparison in
    // fillCache passes. Its content is 11 bytes, which matters for the capacity case.
    backend_->leaves[kID] = {kKey, "docs/a b.txt", "hello, leaf"};
    // 1 << 20 is 1,048,576 bytes, far more than the leaf needs, so capacity plays no part unless a
    // test makes a smaller store.
    makeStore(1 << 20);
    h_.Backend = backend_;
    h_.Fetches = std::make_shared<FetchCoordinator>();
    // A fixed clock gives storing and opening an entry the same time, so no result depends on how
    // long a test runs.
    h_.Now = [] { return base::Time::FromUnix(1'800'000'000); };
  }
  void TearDown() override {
    // The handler lets go of the store before the directory beneath it is removed.
    h_.Cache.reset();
    std::filesystem::remove_all(tmp_);
  }
  // Replaces the handler's store with one of another limit, at the same root path each time.
  void makeStore(std::int64_t max_size) { h_.Cache = testCache(tmp_ + "/root", max_size); }
  // Reads the entry for kKey straight from the store, without fillCache, so looking never causes a
  // fetch. A failed open comes back as text starting with "miss", which lets a test compare
  // content and absence in the same way.
  std::string cached() {
    base::Result<cache::Opened> opened = h_.Cache->Open(kKey, h_.now());
    if (!opened) return "miss: " + opened.error().text();
    // The buffer takes the entry's recorded size, so one ReadAt from offset 0 covers all of it.
    std::string out(static_cast<std::size_t>(opened->size), '\0');
    EXPECT_TRUE(opened->reader->ReadAt(out.data(), out.size(), 0));
    EXPECT_TRUE(opened->reader->Close().ok());
    return out;
  }

  std::string tmp_;
  std::shared_ptr<LeafBackend> backend_;
  Handler h_;
};

TEST_F(CacheFillTest, FillsOnceAndThenFindsTheEntry) {
  ASSERT_TRUE(h_.fillCache(base::Background(), Request(), kKey).ok());
  EXPECT_EQ(cached(), "hello, leaf");
  ASSERT_TRUE(h_.fillCache(base::Background(), Request(), kKey).ok());
  // The second call succeeded from the stored entry; a second fetch would make this 2.
  EXPECT_EQ(backend_->fetches.load(), 1);
}

// The same sharing as in the coordinator tests, now through fillCache: the cache key is the
// coordinator's key, so two requests for one leaf meet there.
TEST_F(CacheFillTest, TwoRequestsAtOnceMakeOneFetch) {
  backend_->hold();
  auto first = std::async(std::launch::async,
                          [&] { return h_.fillCache(base::Background(), Request(), kKey); });
  // The second request starts only after the first has reached the backend, so it finds a fill in
  // progress and not an empty coordinator.
  ASSERT_TRUE(backend_->awaitFetches(1));
  auto second = std::async(std::launch::async,
                           [&] { return h_.fillCache(base::Background(), Request(), kKey); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  backend_->release();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  // One fetch served both callers, whichever way the second got its ok.
  EXPECT_EQ(backend_->fetches.load(), 1);
  EXPECT_EQ(cached(), "hello, leaf");
}

// Each case breaks one step of the fill. The error must keep the kind that decides between 503 and
// 404, and nothing may be readable under kKey afterwards.
TEST_F(CacheFillTest, FailuresKeepTheirKindAndLeaveNoEntry) {
  const base::Error refused = base::Error::New("public share resource not found");
  struct Case {
    const char* name;
    std::function<void(CacheFillTest&)> arrange;
    bool unavailable;
    std::string text;  // empty: the fetch's own error
  };
  const std::vector<Case> cases = {
      {"fetch refused", [&](CacheFillTest& t) { t.backend_->fetch_error = refused; }, false, ""},
      {"authority storage unavailable",
       [](CacheFillTest& t) { t.backend_->fetch_error = storage::ErrUnavailable; }, true,
       "public download storage unavailable"},
      {"changed key",
       [](CacheFillTest& t) { t.backend_->fetched_key = "cd" + std::string(62, '2'); }, false,
       "public share fetch changed cache key"},
      {"capacity",
       [](CacheFillTest& t) {
         // The limit is 12 bytes and another entry takes 5 first. The 11-byte leaf would fit
         // alone, but 5 + 11 = 16 exceeds 12, so its Put fails.
         t.makeStore(12);
         const std::string other = "cd" + std::string(62, '3');
         std::string five = "12345";
         std::size_t at = 0;
         ASSERT_TRUE(t.h_.Cache
                         ->Put(
                             other,
                             [&](char* out, std::size_t size) -> base::Result<std::size_t> {
                               // Hands out what is left, up to the buffer's size: with room for 4
                               // bytes the calls return 4, then 1, then 0, which marks the end.
                               const std::size_t n = std::min(size, five.size() - at);
                               five.copy(out, n, at);
                               at += n;
                               return n;
                             },
                             5, base::Md5Hex(five), t.h_.now())
                         .ok());
       },
       true, "public download storage unavailable: cache: public share cache capacity exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case arranged, so each failure has a single cause.
    backend_->fetch_error = {};
    backend_->fetched_key.clear();
    makeStore(1 << 20);
    c.arrange(*this);
    const base::Error err = h_.fillCache(base::Background(), Request(), kKey);
    ASSERT_FALSE(err.ok());
    // Only a failure of kind ErrUnavailable leads to a 503 with a retry hint.
    EXPECT_EQ(err.is(storage::ErrUnavailable), c.unavailable);
    if (c.text.empty()) {
      // The backend's refusal must pass through unwrapped in kind, so it is compared by identity
      // and not by text.
      EXPECT_TRUE(err.is(refused));
    } else {
      EXPECT_EQ(err.text(), c.text);
    }
    // rfind with position 0 can match only at the start, so 0 means the lookup was a miss.
    EXPECT_EQ(cached().rfind("miss", 0), 0U);
  }
}

// The coordinator is optional: with a null Fetches the fill runs in the caller's thread, with the
// same result in the cache.
TEST_F(CacheFillTest, WithoutACoordinatorTheFillRunsDirectly) {
  h_.Fetches.reset();
  ASSERT_TRUE(h_.fillCache(base::Background(), Request(), kKey).ok());
  EXPECT_EQ(cached(), "hello, leaf");
}

TEST(DownloadFailure, UnavailableStorageIs503AndAnythingElseNotFound) {
  const Handler h;
  Recorder busy;
  // With no further arguments, {} stands for the wrapped error's text, and the result still counts
  // as ErrUnavailable.
  h.downloadFailure(busy, base::Wrapf(storage::ErrUnavailable, "{}: cache: full"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.sent.Get("Retry-After"), "60");
  EXPECT_EQ(busy.sent.Get("Cache-Control"), "no-store");
  // The sent body ends in a newline that the message in downloadFailure does not contain.
  EXPECT_EQ(busy.body, "Pobieranie chwilowo niedostępne. Spróbuj ponownie później.\n");

  Recorder gone;
  h.downloadFailure(gone, base::Error::New("public share resource not found"));
  EXPECT_EQ(gone.status, 404);
  // A refusal carries no retry hint, since waiting would not change it.
  EXPECT_EQ(gone.sent.Get("Retry-After"), "");
}

}  // namespace
}  // namespace torvex::publicshares::web
