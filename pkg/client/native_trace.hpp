// Trace events of native commands: a caller that puts a nativeTraceLink in
// the context receives timestamped begin and end records of each phase of
// each command. Emitting never waits: an event the queue cannot take at
// once is counted as dropped and lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::client {

struct NativeCommandTrace {
  base::Time At;
  std::string Token;
  std::uint64_t Command = 0;
  std::string Operation;
  // "client_wait", "budget_wait" or "process".
  std::string Phase;
  bool Remote = false;
  // 0 in a "begin" event.
  std::int64_t ElapsedNS = 0;
  // "begin", "ok", "error", "canceled" or "deadline".
  std::string Outcome;

  static auto json_members() {
    using base::json::Member;
    using T = NativeCommandTrace;
    return std::tuple{Member("at", &T::At),          Member("token", &T::Token),
                      Member("command", &T::Command), Member("operation", &T::Operation),
                      Member("phase", &T::Phase),     Member("remote", &T::Remote),
                      Member("elapsed_ns", &T::ElapsedNS), Member("outcome", &T::Outcome)};
  }
};

// A bounded queue of events: the caller's receive side, the runner's send
// side that never blocks.
class NativeTraceQueue {
 public:
  explicit NativeTraceQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full.
  bool try_send(NativeCommandTrace event);
  std::vector<NativeCommandTrace> drain();

 private:
  std::mutex mu;
  std::size_t capacity_;
  std::deque<NativeCommandTrace> events;  // guarded by mu
};

struct nativeTraceLink {
  std::string token;
  std::string operation;
  std::uint64_t command = 0;
  std::shared_ptr<NativeTraceQueue> events;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // may be null
};

struct nativeTraceKey {
  using Value = nativeTraceLink;
};

// Traced commands so far in this process; the first gets 1.
extern std::atomic<std::uint64_t> nativeTraceCommands;

// `ctx` unchanged without a link; otherwise a context whose link names the
// operation (1 to 32 of a-z and "-", else "other") and the next command.
base::Context nativeTraceOperation(const base::Context& ctx, std::string_view operation);

// Emits the "begin" event of a phase and returns the function that emits
// its end with the outcome of the error; both do nothing without a link.
std::function<void(const base::Error&)> nativeTraceSpan(const base::Context& ctx,
                                                        std::string_view phase, bool remote);

}  // namespace torvex::client
