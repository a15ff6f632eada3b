/*
 * Exercises the cache against real files in a temporary directory, with probes that count their
 * calls and return canned receipts instead of starting a process. The tests cover reuse,
 * replacement of the file before and during a probe, refused paths, sharing between threads and
 * the size limit. Each test builds its own cache, so the process-wide one is left alone.
 */
#include "pkg/client/feature_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"

namespace torvex::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The argument is pasted in as raw JSON list items, so names need their own quotes; an empty
// argument gives an empty list.
base::json::Value Receipt(const std::string& features) {
  base::json::Value v;
  EXPECT_FALSE(base::json::Decode(
      R"({"schema":"torvex.native-svn/v1","ok":true,"features":[)" + features + "]}", v));
  return v;
}

class FeatureCache : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> d = base::MakeTempDir("feature-cache-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    helper_ = dir_ + "/helper";
    ASSERT_TRUE(base::testing::WriteText(helper_, "v1", 0755));
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed clean-up from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  std::string dir_, helper_;
};

TEST_F(FeatureCache, ProbesOncePerImage) {
  nativeFeatureCache cache;
  int probes = 0;
  auto probe = [&](const base::Context&) -> base::Result<base::json::Value> {
    ++probes;
    return Receipt(R"("a","b")");
  };
  for (int i = 0; i < 3; ++i) {
    // The path is spelled with "/./" here and without it further down; both clean to the same key.
    base::Result<std::set<std::string>> f = cache.get(base::Background(), dir_ + "/./helper", probe);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(*f, (std::set<std::string>{"a", "b"}));
  }
  EXPECT_EQ(probes, 1);
  // A replaced file (a new inode) is probed again.
  ASSERT_TRUE(base::testing::WriteText(dir_ + "/new", "v2", 0755));
  // Both files exist until the rename, so their inodes differ although each holds two bytes.
  fs::rename(dir_ + "/new", helper_);
  ASSERT_TRUE(cache.get(base::Background(), helper_, probe));
  EXPECT_EQ(probes, 2);
}

TEST_F(FeatureCache, Refusals) {
  nativeFeatureCache cache;
  auto probe = [](const base::Context&) -> base::Result<base::json::Value> { return Receipt(""); };
  // A relative path is turned down before any stat, so it does not matter whether such a file
  // exists.
  base::Result<std::set<std::string>> f = cache.get(base::Background(), "helper", probe);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "native SVN capability probe requires absolute executable");
  f = cache.get(base::Background(), dir_, probe);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "native SVN image is not a regular file");
  f = cache.get(base::Background(), dir_ + "/missing", probe);
  ASSERT_FALSE(f);
  // The prefix is 25 characters long; the rest is the system's own wording and is left out of the
  // comparison.
  EXPECT_EQ(f.error().text().substr(0, 25), "inspect native SVN image:");
  EXPECT_TRUE(f.error().is(base::ErrNotExist));
  // A failed probe leaves no entry behind.
  f = cache.get(base::Background(), helper_, [](const base::Context&) -> base::Result<base::json::Value> {
    return base::Fail(base::Error::New("exit status 1"));
  });
  ASSERT_FALSE(f);
  // The first three calls failed before claiming a key, and the last one claimed it and removed it
  // again, so the count is back to zero.
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FeatureCache, HelperReplacedDuringItsProbe) {
  nativeFeatureCache cache;
  base::Result<std::set<std::string>> f =
      cache.get(base::Background(), helper_, [&](const base::Context&) -> base::Result<base::json::Value> {
        EXPECT_TRUE(base::testing::WriteText(dir_ + "/new", "v2", 0755));
        // The swap happens after the first stat and before the second, so the receipt is good but
        // the two stats disagree.
        fs::rename(dir_ + "/new", helper_);
        return Receipt(R"("a")");
      });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "native SVN image changed during capability probe");
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FeatureCache, ConcurrentCallersShareOneProbeAndWaitersCanLeave) {
  nativeFeatureCache cache;
  std::atomic<int> probes{0};
  std::atomic<bool> release{false};
  auto probe = [&](const base::Context&) -> base::Result<base::json::Value> {
    // Counted before blocking, so the main thread can tell that a probe is in flight.
    ++probes;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    return Receipt(R"("x")");
  };
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (cache.get(base::Background(), helper_, probe)) ++ok;
    });
  }
  // A waiter whose context ends returns its error while the probe runs on.
  while (probes == 0) std::this_thread::sleep_for(milliseconds(1));
  // By now another thread owns the probe, so this call has to wait. Had it become the prober, it
  // would hang in a probe that ignores its context.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(100));
  base::Result<std::set<std::string>> left = cache.get(ctx, helper_, probe);
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error() == base::ErrDeadlineExceeded);
  // Lets the one probe finish; the joins below would block without it.
  release = true;
  for (auto& t : callers) t.join();
  // One caller probed, and the other five either waited for it or found the settled entry.
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(probes, 1);
}

TEST_F(FeatureCache, RemembersAtMost64Images) {
  nativeFeatureCache cache;
  int probes = 0;
  auto probe = [&](const base::Context&) -> base::Result<base::json::Value> {
    ++probes;
    return Receipt(R"("x")");
  };
  for (int i = 0; i < 70; ++i) {
    const std::string path = dir_ + "/h" + std::to_string(i);
    ASSERT_TRUE(base::testing::WriteText(path, "x", 0755));
    ASSERT_TRUE(cache.get(base::Background(), path, probe));
    // Checked after each insert: images 0 to 63 fill the cache, and each of the last six evicts
    // one entry before adding its own.
    EXPECT_LE(cache.size(), kNativeFeatureEntries);
  }
  EXPECT_EQ(cache.size(), kNativeFeatureEntries);
  // All 70 paths differ, so each needs its own probe; eviction causes no repeats because no path
  // is asked for twice.
  EXPECT_EQ(probes, 70);
}

}  // namespace
}  // namespace torvex::client
