/*
 * Checks the slot limits, the order of grants and the clean-up after cancelled waits, using real
 * threads on a budget local to each test. Slots are filled from the main thread with Take, then
 * Waiter threads queue up behind them. The tests poll queued and the granted flags before each
 * next step, because the order of arrival decides the outcome.
 */
#include "pkg/client/native_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvex::client {
namespace {

using std::chrono::milliseconds;

// Waits up to 5 s for `pred`.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

nativeProcessBudget::Release Take(nativeProcessBudget& b, bool remote, const base::Context& ctx = {}) {
  base::Result<nativeProcessBudget::Release> r = b.acquire(ctx, remote);
  EXPECT_TRUE(r) << r.error().text();
  // After a failed acquire the caller gets a Release that does nothing, so it can still be called
  // where an empty function would throw.
  return r ? *r : nativeProcessBudget::Release([] {});
}

// A waiter on its own thread that notes when it is granted and holds its
// slot until told to let go.
struct Waiter {
  std::atomic<bool> granted{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> let_go{false};
  // Declared last, so it is destroyed first: its destructor joins the thread while the flags the
  // thread uses still exist.
  std::jthread thread;

  Waiter(nativeProcessBudget& b, bool remote, base::Context ctx = {}) {
    // Started in the body, once the flags are set up. The budget is held by reference and must
    // outlive the thread.
    thread = std::jthread([this, &b, remote, ctx] {
      base::Result<nativeProcessBudget::Release> r = b.acquire(ctx, remote);
      if (!r) {
        failed = true;
        return;
      }
      granted = true;
      while (!let_go) std::this_thread::sleep_for(milliseconds(1));
      (*r)();
    });
  }
};

TEST(NativeBudget, FiveNormalCommandsFourRun) {
  nativeProcessBudget b;
  std::vector<nativeProcessBudget::Release> held;
  for (int i = 0; i < 4; ++i) held.push_back(Take(b, false));
  EXPECT_EQ(b.in_use(), 4);
  Waiter fifth(b, false);
  ASSERT_TRUE(Eventually([&] { return b.queued() == 1; }));
  // Gives a wrong fifth grant time to show up before the check that there is none.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(fifth.granted);
  held[2]();
  // The first call has already passed the slot to the fifth waiter, so a second decrement would
  // take the count to 3 while four commands hold slots.
  held[2]();  // only the first call counts
  ASSERT_TRUE(Eventually([&] { return fifth.granted.load(); }));
  EXPECT_EQ(b.in_use(), 4);
  fifth.let_go = true;
  fifth.thread.join();
  // Index 2 is called a third time here, again without effect, so the count ends at 0 and not
  // below.
  for (auto& r : held) r();
  EXPECT_EQ(b.in_use(), 0);
}

TEST(NativeBudget, LocalCommandPassesRemoteWaitingForRemoteSlot) {
  nativeProcessBudget b;
  nativeProcessBudget::Release r1 = Take(b, true);
  nativeProcessBudget::Release r2 = Take(b, true);
  nativeProcessBudget::Release l1 = Take(b, false);
  Waiter remote(b, true);
  ASSERT_TRUE(Eventually([&] { return b.queued() == 1; }));
  // Three slots are in use, two of them remote, so the fourth is free but closed to the remote
  // waiter at the time this one arrives.
  Waiter local(b, false);
  ASSERT_TRUE(Eventually([&] { return local.granted.load(); }));
  EXPECT_FALSE(remote.granted);
  EXPECT_EQ(b.in_use(), 4);
  // This frees a slot of both kinds, taking the counts to 3 and 1, and the remote waiter can take
  // it at once.
  r1();
  // The free slot is a remote one too: the remote waiter gets it.
  l1();
  ASSERT_TRUE(Eventually([&] { return remote.granted.load(); }));
  EXPECT_EQ(b.remote_in_use(), 2);
  remote.let_go = local.let_go = true;
  remote.thread.join();
  local.thread.join();
  r2();
  EXPECT_EQ(b.in_use(), 0);
  EXPECT_EQ(b.remote_in_use(), 0);
}

TEST(NativeBudget, InteractiveThreeThenOne) {
  nativeProcessBudget b;
  std::vector<nativeProcessBudget::Release> held;
  for (int i = 0; i < 4; ++i) held.push_back(Take(b, false));
  const base::Context interactive =
      base::Background().with_value<nativeInteractiveReadKey>(std::make_shared<const bool>(true));
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<char> kind;
  for (int i = 0; i < 8; ++i) {
    // Arrival order is I N I N I N I I.
    const bool is_interactive = i % 2 == 0 || i == 7;  // 5 interactive, 3 normal
    waiters.push_back(std::make_unique<Waiter>(b, false, is_interactive ? interactive : base::Background()));
    kind.push_back(is_interactive ? 'I' : 'N');
    // Waits for each thread to be queued before starting the next, which fixes the arrival order.
    ASSERT_TRUE(Eventually([&] { return b.queued() == waiters.size(); }));
  }
  std::string order;
  std::vector<bool> seen(waiters.size(), false);
  auto next_grant = [&] {
    std::size_t found = waiters.size();
    EXPECT_TRUE(Eventually([&] {
      for (std::size_t i = 0; i < waiters.size(); ++i) {
        // Slots are freed one at a time and each grant is noted before the next, so at most one
        // unseen grant is expected here.
        if (waiters[i]->granted && !seen[i]) found = i;
      }
      return found < waiters.size();
    }));
    if (found == waiters.size()) return std::size_t{0};
    seen[found] = true;
    order += kind[found];
    return found;
  };
  std::vector<std::size_t> running;
  for (auto& r : held) {
    r();
    running.push_back(next_grant());
  }
  // The four original slots are gone, so the waiters themselves make room, in the order they were
  // granted.
  for (std::size_t i = 0; order.size() < waiters.size(); ++i) {
    waiters[running[i]]->let_go = true;
    running.push_back(next_grant());
  }
  // Three interactive grants reach the limit and one normal goes through; the two interactive ones
  // left follow, then the last two normal ones. The normal grants that filled the slots had left
  // the run at 0.
  EXPECT_EQ(order, "IIINIINN");
  for (auto& w : waiters) w->let_go = true;
  for (auto& w : waiters) w->thread.join();
  EXPECT_EQ(b.in_use(), 0);
}

TEST(NativeBudget, WaiterWhoseContextEndsLeavesNothingHeld) {
  nativeProcessBudget b;
  std::vector<nativeProcessBudget::Release> held;
  for (int i = 0; i < 4; ++i) held.push_back(Take(b, false));

  // Cancelled while queued: removed from the queue.
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Waiter w(b, false, ctx);
    ASSERT_TRUE(Eventually([&] { return b.queued() == 1; }));
    // All four slots stay taken, so the waiter can leave only through its context.
    cancel();
    w.thread.join();
    EXPECT_TRUE(w.failed);
    EXPECT_EQ(b.queued(), 0u);
  }
  // An ended context is refused at once.
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    base::Result<nativeProcessBudget::Release> r = b.acquire(ctx, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == base::ErrCanceled);
  }
  // Cancelled at the moment a slot frees up, many times over: whichever
  // wins, the slot comes back.
  held[3]();
  held.pop_back();
  // Three slots stay held throughout, and each round takes the fourth, so the waiter below has to
  // queue.
  for (int round = 0; round < 300; ++round) {
    nativeProcessBudget::Release last = Take(b, false);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::atomic<bool> got{false};
    std::jthread t([&, ctx = ctx] {
      // Even rounds ask for a remote slot, so the remote counter is put through the same race.
      base::Result<nativeProcessBudget::Release> r = b.acquire(ctx, round % 2 == 0);
      if (r) {
        got = true;
        (*r)();
      }
    });
    // Cancelling before the waiter is queued would end in the early refusal and miss the race.
    ASSERT_TRUE(Eventually([&] { return b.queued() == 1; }));
    std::jthread releaser([&] { last(); });
    cancel();
    releaser.join();
    t.join();
    // Whether the waiter got the slot and released it or gave up, the count must return to the
    // three held; a lost slot would show as 4.
    ASSERT_EQ(b.in_use(), 3) << "round " << round;
    ASSERT_EQ(b.remote_in_use(), 0) << "round " << round;
    ASSERT_EQ(b.queued(), 0u) << "round " << round;
  }
  for (auto& r : held) r();
  EXPECT_EQ(b.in_use(), 0);
}

}  // namespace
}  // namespace torvex::client
