/*
 * Records how long the phases of a command take and how they end. The trace link travels in the
 * context: nativeTraceOperation puts a named and numbered copy of it there, and nativeTraceSpan
 * reads it back, sends a begin record and returns the function that sends the matching end record.
 * Call nativeTraceOperation first, or the records carry whatever name and number the link already
 * had.
 */
#include "pkg/client/native_trace.hpp"

#include <chrono>
#include <utility>

namespace torvex::client {

std::atomic<std::uint64_t> nativeTraceCommands{0};

namespace {

bool TraceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// The deadline is tested before cancellation, so an error that matches both is reported as
// "deadline".
std::string Outcome(const base::Error& err) {
  if (!err) return "ok";
  if (err.is(base::ErrDeadlineExceeded)) return "deadline";
  if (err.is(base::ErrCanceled)) return "canceled";
  return "error";
}

// A link without a queue counts each event as dropped, just as a full queue does.
void Emit(const nativeTraceLink& link, NativeCommandTrace event) {
  if (link.events && link.events->try_send(std::move(event))) return;
  if (link.dropped) link.dropped->fetch_add(1);
}

}  // namespace

bool NativeTraceQueue::try_send(NativeCommandTrace event) {
  std::lock_guard lock(mu);
  if (events.size() >= capacity_) return false;
  events.push_back(std::move(event));
  return true;
}

// Moves the events out oldest first and empties the queue under one lock, so no event is lost or
// returned twice between the two steps.
std::vector<NativeCommandTrace> NativeTraceQueue::drain() {
  std::lock_guard lock(mu);
  std::vector<NativeCommandTrace> out(std::make_move_iterator(events.begin()),
                                      std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

base::Context nativeTraceOperation(const base::Context& ctx, std::string_view operation) {
  std::shared_ptr<const nativeTraceLink> link = ctx.value<nativeTraceKey>();
  if (!link) return ctx;
  // The link in the context is const and shared, so the change goes into a copy; the copy still
  // points to the same queue and drop counter.
  auto next = std::make_shared<nativeTraceLink>(*link);
  next->operation = TraceName(operation) ? std::string(operation) : "other";
  // fetch_add returns the old value: with the counter at 0, the first command gets 0 + 1 = 1.
  next->command = nativeTraceCommands.fetch_add(1) + 1;
  return ctx.with_value<nativeTraceKey>(std::move(next));
}

std::function<void(const base::Error&)> nativeTraceSpan(const base::Context& ctx,
                                                        std::string_view phase, bool remote) {
  std::shared_ptr<const nativeTraceLink> link = ctx.value<nativeTraceKey>();
  if (!link) return [](const base::Error&) {};
  // Elapsed time comes from the steady clock because the system clock, used for the At stamps, can
  // be set back during a phase.
  const auto start = std::chrono::steady_clock::now();
  NativeCommandTrace begin{base::Time::FromSysTime(std::chrono::system_clock::now()),
                           link->token,
                           link->command,
                           link->operation,
                           std::string(phase),
                           remote,
                           0,
                           "begin"};
  Emit(*link, begin);
  // The captured link keeps the queue and counter alive even when the context is gone before the
  // phase ends.
  return [link, begin, start](const base::Error& err) {
    NativeCommandTrace end = begin;
    end.At = base::Time::FromSysTime(std::chrono::system_clock::now());
    end.ElapsedNS = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    end.Outcome = Outcome(err);
    Emit(*link, std::move(end));
  };
}

}  // namespace torvex::client
