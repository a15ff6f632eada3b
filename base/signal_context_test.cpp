/*
 * Sends real signals to a child process that uses SignalContext, and judges by the text the child
 * reports back.
 */
#include "base/signal_context.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/child_testing.hpp"

namespace torvex::base {
namespace {

// In a child of its own: the signals are the process's.
TEST(SignalContext, FirstSignalEndsItAndLaterOnesAreCaught) {
  Result<testing::ChildResult> got = testing::RunInChild([] {
    Context ctx = SignalContext();
    if (ctx.done()) return std::string("ended early");
    ::kill(::getpid(), SIGTERM);
    if (ctx.wait_for(std::chrono::seconds(10)) != ErrCanceled) return std::string("not ended");
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    // Signals sent after the first must be taken by the watcher: with their default action they
    // would end the child before it could report "survived".
    Context again = SignalContext();
    (void)again.wait_for(std::chrono::milliseconds(100));
    return std::string(again.done() ? "survived" : "second context runs");
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 0);
  EXPECT_EQ(got->output, "survived");
}

}  // namespace
}  // namespace torvex::base
