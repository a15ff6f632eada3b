/*
 * Drives the guard with a clock the test sets by hand, so windows and blocks end without waiting.
 * Fixture owns the guard and its time; fail_once runs one attempt from admission to failure, and
 * the tests combine it with attempts left open to reach the limits. The cases cover concurrency,
 * the failure count, the block, the full table, trusted proxies and the source address of a
 * request.
 */
#include "public-shares/abuse/guard.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"

namespace torvex::publicshares::abuse {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Fixture {
  // The extra quarter second makes the exact end of a block differ from the whole-second value
  // that Snapshot reports.
  base::Time t = base::Time::FromUnix(1'800'000'000, 250'000'000);
  std::unique_ptr<Guard> guard;

  explicit Fixture(std::vector<std::string> proxies = {}) {
    // The clock reads t through this, so assigning t moves the guard's time. The fixture has to
    // stay at its address while the guard is in use.
    auto g = Guard::New(proxies, [this] { return t; });
    EXPECT_TRUE(g) << g.error().text();
    guard = std::move(*g);
  }
  void fail_once(const std::string& address) {
    std::optional<Finish> f = guard->Begin(address);
    ASSERT_TRUE(f);
    (*f)(true);
  }
};

TEST(GuardTest, TwoConcurrentAttempts) {
  Fixture f;
  std::optional<Finish> a = f.guard->Begin("192.0.2.1");
  // The mapped spelling takes the second slot of the same record, which is why the third attempt
  // is refused while another address still gets in.
  std::optional<Finish> b = f.guard->Begin("::ffff:192.0.2.1");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(f.guard->Begin("192.0.2.1"));
  EXPECT_TRUE(f.guard->Begin("192.0.2.2"));
  (*a)(false);
  EXPECT_TRUE(f.guard->Begin("192.0.2.1"));
}

TEST(GuardTest, TwelfthFailureBlocks) {
  Fixture f;
  // Eleven failures ten seconds apart put the twelfth 110 seconds after the first, well inside the
  // ten-minute window.
  for (int i = 0; i < 11; ++i) {
    f.fail_once("192.0.2.1");
    f.t = f.t.add(seconds(10));
  }
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), base::Duration{});
  EXPECT_TRUE(f.guard->Snapshot().empty());
  f.fail_once("192.0.2.1");
  const base::Time end = f.t.add(minutes(10));
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), minutes(10));
  EXPECT_FALSE(f.guard->Begin("192.0.2.1"));
  f.t = f.t.add(minutes(4));
  EXPECT_EQ(f.guard->Blocked("::ffff:192.0.2.1"), minutes(6));
  EXPECT_EQ(f.guard->Snapshot(), (std::vector<Ban>{Ban{"192.0.2.1", end.unix_seconds()}}));
  EXPECT_EQ(base::json::EncodeCompact(f.guard->Snapshot()).value(),
            "[{\"ip\":\"192.0.2.1\",\"until\":" + std::to_string(end.unix_seconds()) + "}]");
  // The block is over at its exact end, not an instant later, because the guard compares with a
  // strict "greater than". Snapshot also sweeps, so the record is gone before size is read.
  f.t = end;
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), base::Duration{});
  EXPECT_TRUE(f.guard->Snapshot().empty());
  EXPECT_EQ(f.guard->size(), 0u);
  EXPECT_TRUE(f.guard->Begin("192.0.2.1"));
}

TEST(GuardTest, OutcomesOfRunningAttemptsLeaveTheBlock) {
  Fixture f;
  for (int i = 0; i < 11; ++i) f.fail_once("2001:db8::1");
  // This attempt takes the second slot before the twelfth failure starts the block. Its own
  // failure 30 seconds later must leave the end alone, so the time left goes from 10 minutes to
  // 9:30.
  std::optional<Finish> running = f.guard->Begin("2001:db8::1");
  f.fail_once("2001:db8::1");
  const base::Duration left = f.guard->Blocked("2001:db8::1");
  f.t = f.t.add(seconds(30));
  (*running)(true);
  EXPECT_EQ(f.guard->Blocked("2001:db8::1"), left - seconds(30));
}

TEST(GuardTest, SuccessDoesNotResetAndWindowLapses) {
  Fixture f;
  for (int i = 0; i < 11; ++i) f.fail_once("192.0.2.1");
  std::optional<Finish> ok = f.guard->Begin("192.0.2.1");
  (*ok)(false);
  // The success frees its slot, yet the eleven failures keep the record in the map.
  EXPECT_EQ(f.guard->size(), 1u);
  f.t = f.t.add(minutes(10));  // the window ends ten minutes after the first attempt
  f.fail_once("192.0.2.1");
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), base::Duration{});
  // The failure after the lapse opened a new record with a count of 1. Ten more make 11, still no
  // block, and the next one is the twelfth.
  for (int i = 0; i < 10; ++i) f.fail_once("192.0.2.1");
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), base::Duration{});
  f.fail_once("192.0.2.1");
  EXPECT_GT(f.guard->Blocked("192.0.2.1"), base::Duration{});
}

TEST(GuardTest, SuccessWithNothingElseLeavesNoRecord) {
  Fixture f;
  std::optional<Finish> a = f.guard->Begin("192.0.2.1");
  (*a)(false);
  EXPECT_EQ(f.guard->size(), 0u);
}

TEST(GuardTest, FailureAfterTheWindowIsNotCounted) {
  Fixture f;
  for (int i = 0; i < 11; ++i) f.fail_once("192.0.2.1");
  // The attempt starts at 9:59 and the clock then moves to 10:01, one second past the window. Its
  // failure would have been the twelfth, but finish ignores it because the record has lapsed.
  f.t = f.t.add(minutes(10) - seconds(1));
  std::optional<Finish> late = f.guard->Begin("192.0.2.1");
  ASSERT_TRUE(late);
  f.t = f.t.add(seconds(2));
  // The lapsed record still has an attempt running: no new attempt yet.
  EXPECT_FALSE(f.guard->Begin("192.0.2.1"));
  (*late)(true);
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), base::Duration{});
  EXPECT_TRUE(f.guard->Begin("192.0.2.1"));
}

TEST(GuardTest, FinishTwiceCountsOnce) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.fail_once("192.0.2.1");
  // This failure is the eleventh. If the repeated calls counted, the total would reach 13 and the
  // address would already be blocked.
  std::optional<Finish> a = f.guard->Begin("192.0.2.1");
  (*a)(true);
  (*a)(true);
  (*a)(true);
  EXPECT_EQ(f.guard->Blocked("192.0.2.1"), base::Duration{});
  f.fail_once("192.0.2.1");
  EXPECT_GT(f.guard->Blocked("192.0.2.1"), base::Duration{});
}

TEST(GuardTest, FullTableRefusesNewAddresses) {
  Fixture f;
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    f.fail_once("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256));
  }
  EXPECT_FALSE(f.guard->Begin("192.0.2.1"));
  // An address that already has a record needs no new place in the full table. The returned
  // function is dropped without being called, which does not free the slot, so this record
  // survives the later sweep.
  EXPECT_TRUE(f.guard->Begin("10.0.0.1"));
  f.t = f.t.add(minutes(10));
  EXPECT_TRUE(f.guard->Begin("192.0.2.1"));
  EXPECT_EQ(f.guard->size(), 2u);  // the sweep keeps only 10.0.0.1, whose attempt runs
}

TEST(GuardTest, UnusableAddressesAreNotAdmitted) {
  Fixture f;
  EXPECT_FALSE(f.guard->Begin(""));
  EXPECT_FALSE(f.guard->Begin("not an address"));
  EXPECT_EQ(f.guard->Blocked("x"), base::Duration{});
}

TEST(GuardTest, RefusesBadTrustedProxies) {
  for (std::string p : {"10.0.0.0/8", "fe80::1%eth0", "0.0.0.0", "::", "224.0.0.1", "ff02::1",
                        "proxy.example", ""}) {
    auto g = Guard::New({p});
    ASSERT_FALSE(g) << p;
    EXPECT_EQ(g.error().text(), "trusted_proxies requires exact unscoped IP addresses");
  }
  EXPECT_TRUE(Guard::New({}));
  EXPECT_TRUE(Guard::New({"127.0.0.1", "::ffff:10.0.0.2", "2001:db8::5"}));
}

TEST(GuardTest, Source) {
  // The second proxy is given in mapped form and must match a peer that connects as plain
  // 10.0.0.2.
  Fixture f({"127.0.0.1", "::ffff:10.0.0.2"});
  struct Case {
    std::string address, port;
    std::vector<std::string> forwarded;
    std::optional<std::string> want;
  };
  // The header is ignored for a peer that is not a trusted proxy. For a trusted one, a missing,
  // repeated, listed or unusable value gives no source at all, rather than falling back to the
  // proxy's own address.
  for (const Case& c : std::vector<Case>{
           {"192.0.2.7", "5000", {}, "192.0.2.7"},
           {"::ffff:192.0.2.7", "5000", {}, "192.0.2.7"},
           {"2001:db8::1", "5000", {}, "2001:db8::1"},
           {"2001:db8::1", "", {}, "2001:db8::1"},
           {"192.0.2.7", "", {"198.51.100.1"}, "192.0.2.7"},
           {"127.0.0.1", "5000", {" 198.51.100.1 "}, "198.51.100.1"},
           {"10.0.0.2", "5000", {"::ffff:198.51.100.1"}, "198.51.100.1"},
           {"::ffff:127.0.0.1", "5000", {"2001:db8::9"}, "2001:db8::9"},
           {"127.0.0.1", "5000", {}, std::nullopt},
           {"127.0.0.1", "5000", {"198.51.100.1", "198.51.100.2"}, std::nullopt},
           {"127.0.0.1", "5000", {""}, std::nullopt},
           {"127.0.0.1", "5000", {"198.51.100.1, 198.51.100.2"}, std::nullopt},
           {"127.0.0.1", "5000", {"10.0.0.2"}, std::nullopt},
           {"127.0.0.1", "5000", {"fe80::1%eth0"}, std::nullopt},
           {"127.0.0.1", "5000", {"0.0.0.0"}, std::nullopt},
           {"fe80::1%eth0", "5000", {}, std::nullopt},
           {"0.0.0.0", "5000", {}, std::nullopt},
           {"::", "5000", {}, std::nullopt},
           {"224.0.0.1", "5000", {}, std::nullopt},
           {"", "", {}, std::nullopt},
           {"unix-socket", "", {}, std::nullopt},
       }) {
    base::HTTPRequest r;
    r.remote_address = c.address;
    r.remote_port = c.port;
    for (const std::string& v : c.forwarded) r.header.Add("X-Forwarded-For", v);
    EXPECT_EQ(f.guard->Source(r), c.want) << c.address << " " << c.forwarded.size();
  }
}

TEST(GuardTest, MaintainSweepsUntilCanceled) {
  Fixture f;
  f.fail_once("192.0.2.1");
  f.t = f.t.add(minutes(11));
  // The record lapsed a minute ago, yet it must still be there: Maintain waits before its first
  // sweep, and the cancellation ends that wait.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, c = ctx] { f.guard->Maintain(c); });
  cancel();
  t.join();
  EXPECT_EQ(f.guard->size(), 1u);  // the first sweep is a period away
}

}  // namespace
}  // namespace torvex::publicshares::abuse
