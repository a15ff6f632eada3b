// Cancellation and deadlines carried through a call tree.
//
// A Context is a cheap value; copies share one state. A context ends when it
// is cancelled, when its deadline passes, or when its parent ends, and then
// stays ended with one reason: ErrCanceled or ErrDeadlineExceeded. Deadlines
// are on the steady clock and are noticed by a timer without polling, so
// callbacks registered with `after_end` run on time even when nobody waits.
// All members are safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using SteadyTime = std::chrono::steady_clock::time_point;

// Ends the context it came with (and its descendants) with ErrCanceled.
// Calling it again, or after the context ended otherwise, does nothing.
using CancelFunc = std::function<void()>;

namespace context_detail {
class State;
}

// A callback registered with Context::after_end. Destroying the handle, or
// `stop()`, unregisters the callback; the handle keeps the context alive so
// that its deadline still fires while the callback is registered.
class [[nodiscard]] EndCallback {
 public:
  EndCallback() = default;
  EndCallback(EndCallback&& other) noexcept;
  EndCallback& operator=(EndCallback&& other) noexcept;
  EndCallback(const EndCallback&) = delete;
  EndCallback& operator=(const EndCallback&) = delete;
  ~EndCallback();

  // Unregisters; true when that kept the callback from running. A callback
  // already running is not waited for.
  bool stop();

 private:
  friend class Context;
  EndCallback(std::shared_ptr<context_detail::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<context_detail::State> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;

  // Empty while the context runs; afterwards ErrCanceled or
  // ErrDeadlineExceeded (the very sentinels, so `==` and `is` both work).
  [[nodiscard]] Error err() const;
  [[nodiscard]] bool done() const { return !err().ok(); }

  // The earliest deadline of this context and its ancestors.
  [[nodiscard]] std::optional<SteadyTime> deadline() const;

  // Sleeps for `d`, or less when the context ends first; returns err().
  Error wait_for(Duration d) const;

  // Runs `fn` once when the context ends: on the thread that ends it (the
  // canceller or the deadline timer), or at once on this thread when it has
  // already ended. `fn` must be quick and must not block; it runs with no
  // lock of the context held. The background context never runs it.
  EndCallback after_end(std::function<void()> fn) const;

  // A value carried down the call tree under the key type `Key` (a tag
  // naming `Key::Value`); contexts derived from the result carry it too.
  template <class Key>
  [[nodiscard]] Context with_value(std::shared_ptr<const typename Key::Value> value) const {
    return with_value(std::type_index(typeid(Key)), std::move(value));
  }
  // The nearest value under `Key`, or null.
  template <class Key>
  [[nodiscard]] std::shared_ptr<const typename Key::Value> value() const {
    return std::static_pointer_cast<const typename Key::Value>(value(std::type_index(typeid(Key))));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

  struct ValueNode;

  Context(std::shared_ptr<context_detail::State> state, std::shared_ptr<const ValueNode> values)
      : state_(std::move(state)), values_(std::move(values)) {}
  [[nodiscard]] Context with_value(std::type_index key, std::shared_ptr<const void> value) const;
  [[nodiscard]] std::shared_ptr<const void> value(std::type_index key) const;

  std::shared_ptr<context_detail::State> state_;  // null: background
  std::shared_ptr<const ValueNode> values_;       // newest first
};

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends by itself at `deadline` (or earlier with its parent, or when cancelled).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace torvex::base
