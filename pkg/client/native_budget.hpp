// The process-wide limit on running native helper processes: 4 at once, 2
// of them remote, FIFO per class, interactive reads first but never more
// than nativeInteractiveBurst grants in a row while normal work waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::client {

inline constexpr int nativeInteractiveBurst = 3;
inline constexpr int kNativeSlots = 4;
inline constexpr int kNativeRemoteSlots = 2;

// Marks a command as an interactive read when its value is true.
struct nativeInteractiveReadKey {
  using Value = bool;
};

struct nativeWaiter {
  base::Context ctx;
  bool remote = false;
  bool granted = false;  // guarded by the budget's mu

  // The one-shot `ready`, and the wake-up when ctx ends.
  std::mutex signal_mu;
  std::condition_variable signal_cv;
  bool ready = false;  // guarded by signal_mu
};

class nativeProcessBudget {
 public:
  // Gives the slot back; further calls do nothing.
  using Release = std::function<void()>;

  // Waits for a slot (and a remote one for a remote command); the
  // context's error when it ends first, with nothing held.
  base::Result<Release> acquire(const base::Context& ctx, bool remote);

  // Slots in use, for tests.
  [[nodiscard]] int in_use() const;
  [[nodiscard]] int remote_in_use() const;
  [[nodiscard]] std::size_t queued() const;

 private:
  using Queue = std::deque<std::shared_ptr<nativeWaiter>>;

  // Position of the first waiter of the class that may run now; drops
  // waiters whose context has ended. Under mu.
  std::optional<std::size_t> eligible(int cls);
  // Grants while slots are free. Under mu.
  void dispatch();
  void give_back(nativeWaiter& w);  // under mu

  mutable std::mutex mu;
  int all = 0;
  int remote_used = 0;
  Queue waiting[2];
  int interactiveRun = 0;
};

// The one budget of this process.
extern nativeProcessBudget nativeProcesses;

}  // namespace torvex::client
