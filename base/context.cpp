/*
 * Keeps a tree of cancellable states behind the Context value, and one detached timer thread that
 * ends states whose deadline is due. A child holds a strong pointer to its parent, while parent
 * and timer hold weak ones, so an ancestor outlives its descendants without keeping them alive.
 * Ending runs downward through end(): the first caller records the reason, wakes waiters, ends the
 * children and runs the callbacks. The timer and each state have their own mutex, and end() is
 * called with none of them held.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace torvex::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace context_detail {

class State;

// One thread for every deadline in the process: it sleeps until the earliest
// one and ends the contexts that are due. Entries are removed when their
// context ends or dies, so cancelled long timeouts do not pile up.
class DeadlineTimer {
 public:
  using Entries = std::multimap<SteadyTime, std::weak_ptr<State>>;

  // Never destroyed: contexts may still end during static destruction.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void add(const std::shared_ptr<State>& state, SteadyTime when);
  void remove(State* state);

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;  // guarded by mu_
};

// One node of the tree. err_ changes from empty to a reason once, in end(), and from then on
// attach() and add_callback() store nothing more.
class State {
 public:
  State(std::shared_ptr<State> parent, std::optional<SteadyTime> deadline, bool timed)
      : parent_(std::move(parent)), deadline_(deadline), timed_(timed) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (parent_) parent_->remove_child(this);
    if (timed_) DeadlineTimer::Get().remove(this);
  }

  const std::optional<SteadyTime>& deadline() const { return deadline_; }

  // Links `child` so that it ends with this context; ends it now when this
  // context already has.
  void attach(const std::shared_ptr<State>& child) {
    Error reason;
    {
      std::lock_guard lock(mu_);
      if (err_.ok()) {
        // Checked and inserted under one lock: end() either finds the child in the map, or has
        // already set err_ and the child is ended below.
        children_[child.get()] = child;
        return;
      }
      reason = err_;
    }
    child->end(reason, false);
  }

  Error err() {
    {
      std::lock_guard lock(mu_);
      if (!err_.ok() || !deadline_ || std::chrono::steady_clock::now() < *deadline_) return err_;
    }
    // Due but the timer has not come round yet: the answer must not depend on it.
    end(ErrDeadlineExceeded, true);
    // Read again instead of returning ErrDeadlineExceeded, because another thread may have ended
    // the context with ErrCanceled since the first lock was released; the first reason stands.
    std::lock_guard lock(mu_);
    return err_;
  }

  void wait_until(SteadyTime until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [this] { return !err_.ok(); });
  }

  void end(const Error& reason, bool remove_from_parent) {
    std::unordered_map<State*, std::weak_ptr<State>> children;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (!err_.ok()) return;
      err_ = reason;
      // Moved out so that children and callbacks are handled with mu_ free: a callback may call
      // err() on this context and a dying child calls remove_child(), and both lock mu_.
      children.swap(children_);
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    if (timed_) DeadlineTimer::Get().remove(this);
    for (auto& [ptr, weak] : children) {
      if (auto child = weak.lock()) child->end(reason, false);
    }
    for (auto& [id, fn] : callbacks) fn();
    if (remove_from_parent && parent_) parent_->remove_child(this);
  }

  // 0 when the context has already ended (the callback then is the caller's
  // to run).
  std::uint64_t add_callback(std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return 0;
    std::uint64_t id = next_id_++;
    // Moved only when an id is given, so on 0 the caller's function is intact and can still be
    // run.
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  bool remove_callback(std::uint64_t id) {
    std::lock_guard lock(mu_);
    // Nothing is found once end() has swapped the map out, so false also covers a callback that is
    // running or has run.
    return callbacks_.erase(id) > 0;
  }

  // Guarded by the timer's mutex, not by mu_.
  std::optional<DeadlineTimer::Entries::iterator> timer_entry;

 private:
  void remove_child(State* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  const std::shared_ptr<State> parent_;
  const std::optional<SteadyTime> deadline_;
  const bool timed_;  // registered with the deadline timer

  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;                                                  // guarded by mu_
  std::unordered_map<State*, std::weak_ptr<State>> children_;  // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> callbacks_;   // guarded by mu_
  std::uint64_t next_id_ = 1;                                  // guarded by mu_
};

void DeadlineTimer::add(const std::shared_ptr<State>& state, SteadyTime when) {
  std::lock_guard lock(mu_);
  auto it = entries_.emplace(when, state);
  state->timer_entry = it;
  // Only a new earliest entry changes when the thread must wake. If it sleeps until 12:00, an
  // entry for 12:05 needs no wakeup, one for 11:55 does.
  if (it == entries_.begin()) cv_.notify_one();
}

void DeadlineTimer::remove(State* state) {
  std::lock_guard lock(mu_);
  if (state->timer_entry) {
    entries_.erase(*state->timer_entry);
    state->timer_entry.reset();
  }
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A copy, because remove() may erase the entry while the wait has the lock released.
    SteadyTime next = entries_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lock, next);
      continue;
    }
    std::vector<std::shared_ptr<State>> due;
    SteadyTime now = std::chrono::steady_clock::now();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      if (auto state = entries_.begin()->second.lock()) {
        state->timer_entry.reset();
        due.push_back(std::move(state));
      }
      entries_.erase(entries_.begin());
    }
    // end() takes mu_ again through remove(), and its callbacks may create timed contexts, which
    // calls add(); either would deadlock with the lock held.
    lock.unlock();
    for (auto& state : due) state->end(ErrDeadlineExceeded, true);
    // The last reference may go here; its destructor takes mu_ itself.
    due.clear();
    lock.lock();
  }
}

}  // namespace context_detail

using context_detail::State;

EndCallback::EndCallback(EndCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

EndCallback& EndCallback::operator=(EndCallback&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

EndCallback::~EndCallback() { stop(); }

bool EndCallback::stop() {
  if (!state_) return false;
  bool removed = state_->remove_callback(id_);
  state_.reset();
  id_ = 0;
  return removed;
}

Error Context::err() const { return state_ ? state_->err() : Error(); }

std::optional<SteadyTime> Context::deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

Error Context::wait_for(Duration d) const {
  if (d <= Duration::zero()) return err();
  SteadyTime now = std::chrono::steady_clock::now();
  // Caps a sum that would overflow: with the clock at 10s, Duration::max() is more than the room
  // left below SteadyTime::max(), so until becomes that maximum.
  SteadyTime until = d > SteadyTime::max() - now ? SteadyTime::max() : now + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return {};
  }
  // Waking at the deadline lets err() below settle the matter from the clock, even if the timer
  // thread is late.
  if (state_->deadline() && *state_->deadline() < until) until = *state_->deadline();
  state_->wait_until(until);
  return state_->err();
}

EndCallback Context::after_end(std::function<void()> fn) const {
  if (!state_) return {};
  std::uint64_t id = state_->add_callback(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return EndCallback(state_, id);
}

struct Context::ValueNode {
  std::type_index key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

Context Context::with_value(std::type_index key, std::shared_ptr<const void> value) const {
  // Prepends a node and keeps the same state, so the result ends together with this context, whose
  // own list is unchanged.
  return Context(state_,
                 std::make_shared<const ValueNode>(ValueNode{key, std::move(value), values_}));
}

std::shared_ptr<const void> Context::value(std::type_index key) const {
  for (const ValueNode* node = values_.get(); node != nullptr; node = node->next.get()) {
    if (node->key == key) return node->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // Takes over the deadline for err() and wait_for() but is not timed: the ancestor with the timer
  // entry ends it.
  auto state = std::make_shared<State>(parent.state_, parent.deadline(), false);
  if (parent.state_) parent.state_->attach(state);
  CancelFunc cancel = [state] { state->end(ErrCanceled, true); };
  return {Context(state, parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  std::optional<SteadyTime> inherited = parent.deadline();
  // The parent ends first anyway; its timer serves both.
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  auto state = std::make_shared<State>(parent.state_, deadline, true);
  // Already past: ended here without a timer entry or a link to the parent, so cancel has nothing
  // to do.
  if (std::chrono::steady_clock::now() >= deadline) {
    state->end(ErrDeadlineExceeded, false);
    return {Context(state, parent.values_), [] {}};
  }
  // Added before attach(): if the parent has already ended, attach() ends this state, which takes
  // the entry out again. In the other order the entry would linger.
  context_detail::DeadlineTimer::Get().add(state, deadline);
  if (parent.state_) parent.state_->attach(state);
  CancelFunc cancel = [state] { state->end(ErrCanceled, true); };
  return {Context(state, parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  SteadyTime now = std::chrono::steady_clock::now();
  SteadyTime deadline = timeout > SteadyTime::max() - now ? SteadyTime::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

}  // namespace torvex::base
