/*
 * Checks tracing from the context link through to the drained events. Each test builds its own
 * queue and, through Traced, its own link, but the command counter is shared by the process, so
 * the tests compare command numbers and never expect a fixed one. Small queue capacities are used
 * to force drops.
 */
#include "pkg/client/native_trace.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace torvex::client {
namespace {

// The link starts with an empty operation and command 0; nativeTraceOperation fills both in. The
// default leaves the drop counter null, which Emit has to accept.
base::Context Traced(std::shared_ptr<NativeTraceQueue> queue,
                     std::shared_ptr<std::atomic<std::uint64_t>> dropped = nullptr) {
  auto link = std::make_shared<nativeTraceLink>();
  link->token = "tok";
  link->events = std::move(queue);
  link->dropped = std::move(dropped);
  return base::Background().with_value<nativeTraceKey>(std::move(link));
}

TEST(NativeTrace, OperationNamesAreSanitised) {
  auto queue = std::make_shared<NativeTraceQueue>(8);
  const base::Context ctx = Traced(queue);
  struct Case {
    std::string given, want;
  } cases[] = {
      {"update", "update"},       {"remote-tree-move", "remote-tree-move"},
      {"Update", "other"},        {"up_date", "other"},
      {std::string(33, 'a'), "other"}, {std::string(32, 'a'), std::string(32, 'a')},
      {"", "other"},              {"--version", "--version"},
  };
  // Command numbers start at 1, so 0 lies below the first one whichever test runs first.
  std::uint64_t last = 0;
  for (const Case& c : cases) {
    const base::Context op = nativeTraceOperation(ctx, c.given);
    std::shared_ptr<const nativeTraceLink> link = op.value<nativeTraceKey>();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->operation, c.want) << c.given;
    // Each call takes a new number, also when the name is replaced by "other".
    EXPECT_GT(link->command, last);
    last = link->command;
  }
  // Without a link nothing changes and spans do nothing.
  const base::Context plain = nativeTraceOperation(base::Background(), "update");
  EXPECT_FALSE(plain.value<nativeTraceKey>());
  // Without a link the span still returns a callable function, so callers need no check before
  // ending a phase.
  nativeTraceSpan(plain, "process", false)(base::Error::New("x"));
}

TEST(NativeTrace, SpansEmitBeginAndOutcome) {
  auto queue = std::make_shared<NativeTraceQueue>(16);
  const base::Context ctx = nativeTraceOperation(Traced(queue), "cat");
  const std::uint64_t command = ctx.value<nativeTraceKey>()->command;
  // The last two errors carry the sentinel inside a wrapped or joined error, so the outcome has to
  // be found by matching and not by comparing texts.
  struct Case {
    base::Error err;
    std::string outcome;
  } cases[] = {
      {{}, "ok"},
      {base::Error::New("exit status 1"), "error"},
      {base::ErrCanceled.wrap("native SVN cat waiting for process slot"), "canceled"},
      {base::Error::Join({base::Error::New("signal: killed"), base::ErrDeadlineExceeded}), "deadline"},
  };
  // The end function runs at once, so each case leaves two neighbouring events: 4 cases give 8.
  for (const Case& c : cases) nativeTraceSpan(ctx, "budget_wait", true)(c.err);
  std::vector<NativeCommandTrace> events = queue->drain();
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Case i owns events 2i and 2i + 1; the canceled case, i = 2, is found at 4 and 5.
    const NativeCommandTrace& begin = events[2 * i];
    const NativeCommandTrace& end = events[2 * i + 1];
    EXPECT_EQ(begin.Outcome, "begin");
    EXPECT_EQ(begin.ElapsedNS, 0);
    EXPECT_EQ(end.Outcome, cases[i].outcome);
    EXPECT_GE(end.ElapsedNS, 0);
    EXPECT_LE(begin.At, end.At);
    for (const NativeCommandTrace* e : {&begin, &end}) {
      EXPECT_EQ(e->Token, "tok");
      EXPECT_EQ(e->Command, command);
      EXPECT_EQ(e->Operation, "cat");
      EXPECT_EQ(e->Phase, "budget_wait");
      EXPECT_TRUE(e->Remote);
    }
  }
  base::Result<std::string> line = base::json::EncodeCompact(events[0]);
  ASSERT_TRUE(line);
  // Pins the member names and that command directly follows token in the encoded record.
  EXPECT_NE(line->find("\"token\":\"tok\",\"command\":"), std::string::npos) << *line;
}

TEST(NativeTrace, FullQueueCountsDroppedEvents) {
  auto queue = std::make_shared<NativeTraceQueue>(1);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  const base::Context ctx = nativeTraceOperation(Traced(queue, dropped), "info");
  // With room for one event, the begin record fills the queue and the end record is the one
  // dropped.
  nativeTraceSpan(ctx, "process", false)({});
  EXPECT_EQ(dropped->load(), 1u);
  EXPECT_EQ(queue->drain().size(), 1u);
  // No counter: the event is lost all the same.
  const base::Context uncounted = nativeTraceOperation(Traced(queue), "info");
  // The drain above made room again, so begin is stored and end is lost, this time with a null
  // counter.
  nativeTraceSpan(uncounted, "process", false)({});
  EXPECT_EQ(queue->drain().size(), 1u);
}

}  // namespace
}  // namespace torvex::client
