/*
 * Exercises Context through its public interface: how an end spreads from parent to child, which
 * reason it leaves, how deadlines combine, when callbacks run and how values are inherited.
 * One-hour timeouts stand for deadlines that do not arrive during a test, while those of a few
 * milliseconds are left to pass. Tests with several threads are ordered by futures and joins, not
 * by sleeps.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace torvex::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_TRUE(ctx.err().ok());
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.deadline().has_value());
  EXPECT_TRUE(ctx.wait_for(milliseconds(1)).ok());
  bool ran = false;
  // A background context has no state to register with, so the handle comes back empty and stop()
  // finds nothing to remove.
  EndCallback cb = ctx.after_end([&] { ran = true; });
  EXPECT_FALSE(cb.stop());
  EXPECT_FALSE(ran);
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.text(), "context deadline exceeded");
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, hours(1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();
  EXPECT_TRUE(sibling.err() == ErrCanceled);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(child.done());

  cancel_parent();
  EXPECT_TRUE(parent.err() == ErrCanceled);
  EXPECT_TRUE(child.err() == ErrCanceled);
  EXPECT_TRUE(grandchild.err() == ErrCanceled);
  // A later cancel or deadline does not change the reason.
  cancel_grandchild();
  EXPECT_TRUE(grandchild.err() == ErrCanceled);
  cancel_child();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  // A negative timeout puts the deadline in the past, so WithDeadline() ends the context before
  // returning it and the timer is not involved.
  auto [parent, cancel] = WithTimeout(Background(), milliseconds(-1));
  EXPECT_TRUE(parent.err() == ErrDeadlineExceeded);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.err() == ErrDeadlineExceeded);
  // The parent's deadline is earlier than an hour from now, so this becomes a plain WithCancel()
  // child and gets the parent's reason on attaching.
  auto [timed, cancel_timed] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(timed.err() == ErrDeadlineExceeded);
  cancel();
  cancel_child();
  cancel_timed();
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  SteadyTime soon = steady_clock::now() + hours(1);
  auto [parent, cancel] = WithDeadline(Background(), soon);
  // One hour past the parent's deadline, so soon is inherited; the next one, 5ms before it, keeps
  // its own.
  auto [later, cancel_later] = WithDeadline(parent, soon + hours(1));
  auto [earlier, cancel_earlier] = WithDeadline(parent, soon - milliseconds(5));
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(parent.deadline(), soon);
  EXPECT_EQ(later.deadline(), soon);
  EXPECT_EQ(earlier.deadline(), soon - milliseconds(5));
  EXPECT_EQ(plain.deadline(), soon);
  cancel();
  cancel_later();
  cancel_earlier();
  cancel_plain();
}

TEST(Context, DeadlineEndsWaitAndDescendants) {
  auto [parent, cancel] = WithTimeout(Background(), milliseconds(20));
  auto [child, cancel_child] = WithCancel(parent);
  // Returns early, with the reason; hours would hang the test if it did not.
  EXPECT_TRUE(child.wait_for(hours(1)) == ErrDeadlineExceeded);
  // Holds whether or not the timer thread has reached the parent, since err() compares the clock
  // itself.
  EXPECT_TRUE(parent.err() == ErrDeadlineExceeded);
  EXPECT_EQ(child.err().text(), "context deadline exceeded");
  cancel();
  cancel_child();
}

TEST(Context, WaitForReturnsEarlyOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> waiting;
  std::thread canceller([&, cancel = cancel] {
    waiting.get_future().wait();
    cancel();
  });
  // Lets the canceller go just before the wait, so the cancel may land before or during it; both
  // must give ErrCanceled.
  waiting.set_value();
  EXPECT_TRUE(ctx.wait_for(hours(1)) == ErrCanceled);
  canceller.join();
}

TEST(Context, DeadlineRunsCallbacksWithoutAnyWaiter) {
  std::promise<Error> fired;
  EndCallback cb;
  {
    // Nothing but the callback handle keeps the context alive.
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(10));
    // ctx is copied into the callback, which calls err() on the context that is ending; that works
    // because end() runs callbacks with its mutex released.
    cb = ctx.after_end([&, ctx = ctx] { fired.set_value(ctx.err()); });
  }
  EXPECT_TRUE(fired.get_future().get() == ErrDeadlineExceeded);
  EXPECT_FALSE(cb.stop());
}

TEST(Context, CallbacksRunOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0;
  int stopped_ran = 0;
  EndCallback cb = ctx.after_end([&] { ++ran; });
  EndCallback stopped = ctx.after_end([&] { ++stopped_ran; });
  EXPECT_TRUE(stopped.stop());
  {
    EndCallback dropped = ctx.after_end([&] { ++stopped_ran; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  EXPECT_FALSE(cb.stop());
  // Registered after the end: runs at once.
  int late = 0;
  EndCallback after = ctx.after_end([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ConcurrentCancelsEndOnce) {
  // Not a structured binding: clang cannot capture one in a lambda.
  std::pair<Context, CancelFunc> root_pair = WithCancel(Background());
  Context& root = root_pair.first;
  CancelFunc& cancel_root = root_pair.second;
  std::atomic<int> callbacks{0};
  std::vector<std::pair<Context, CancelFunc>> children;
  std::vector<EndCallback> handles;
  for (int i = 0; i < 50; ++i) {
    children.push_back(WithTimeout(root, hours(1)));
    handles.push_back(children.back().first.after_end([&] { ++callbacks; }));
  }
  // Eight threads cancel the same 50 children while the first also cancels the root, so a child
  // can be ended from several sides at once; the count is 50 only if one end wins for each.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i == 0) cancel_root();
      for (auto& [ctx, cancel] : children) cancel();
    });
  }
  // Callbacks run on the thread whose end won, so after the joins the count is final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(callbacks.load(), 50);
  for (auto& [ctx, cancel] : children) EXPECT_TRUE(ctx.done());
}

struct NumberKey {
  using Value = int;
};
struct OtherKey {
  using Value = int;
};

// Values ride along derived contexts; the nearest one under a key wins and
// keys of the same value type stay apart.
TEST(Context, CarriesValuesToDerivedContexts) {
  Context root = Background().with_value<NumberKey>(std::make_shared<const int>(1));
  auto [child, cancel] = WithTimeout(root, std::chrono::hours(1));
  // Adds a value without a new state: inner shares the child's, which is why cancel() ends it too.
  Context inner = child.with_value<NumberKey>(std::make_shared<const int>(2));
  ASSERT_NE(child.value<NumberKey>(), nullptr);
  EXPECT_EQ(*child.value<NumberKey>(), 1);
  EXPECT_EQ(*inner.value<NumberKey>(), 2);
  EXPECT_EQ(*root.value<NumberKey>(), 1);
  EXPECT_EQ(inner.value<OtherKey>(), nullptr);
  EXPECT_EQ(Background().value<NumberKey>(), nullptr);
  cancel();
  EXPECT_TRUE(inner.err().is(ErrCanceled));
}

}  // namespace
}  // namespace torvex::base
