/*
 * Shares a fixed number of process slots between two queues, normal (0) and interactive (1).
 * acquire queues a waiter, runs dispatch and sleeps until it is granted or its context ends; the
 * Release it returns gives the slot back and runs dispatch again. Counters, queues and grants
 * change under mu, while each waiter has its own mutex for sleeping, taken inside mu and not the
 * other way round.
 */
#include "pkg/client/native_budget.hpp"

#include <algorithm>
#include <atomic>

namespace torvex::client {

nativeProcessBudget nativeProcesses;

namespace {

int ClassOf(const base::Context& ctx) {
  std::shared_ptr<const bool> interactive = ctx.value<nativeInteractiveReadKey>();
  return interactive && *interactive ? 1 : 0;
}

}  // namespace

int nativeProcessBudget::in_use() const {
  std::lock_guard lock(mu);
  return all;
}

int nativeProcessBudget::remote_in_use() const {
  std::lock_guard lock(mu);
  return remote_used;
}

std::size_t nativeProcessBudget::queued() const {
  std::lock_guard lock(mu);
  return waiting[0].size() + waiting[1].size();
}

std::optional<std::size_t> nativeProcessBudget::eligible(int cls) {
  Queue& q = waiting[cls];
  // The index moves on only past a live waiter that cannot run, since an erase shifts the next one
  // into place. A remote waiter held up by the remote limit is passed over, so local ones behind
  // it can still run.
  for (std::size_t i = 0; i < q.size();) {
    if (q[i]->ctx.done()) {
      q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!q[i]->remote || remote_used < kNativeRemoteSlots) return i;
    ++i;
  }
  return std::nullopt;
}

void nativeProcessBudget::dispatch() {
  while (all < kNativeSlots) {
    const std::optional<std::size_t> normal = eligible(0);
    const std::optional<std::size_t> interactive = eligible(1);
    int cls;
    std::size_t pos;
    // With both queues full the grants run I, I, I, N and repeat: after three the run has reached
    // the limit, and a normal grant resets it to 0.
    if (interactive && (!normal || interactiveRun < nativeInteractiveBurst)) {
      cls = 1;
      pos = *interactive;
    } else if (normal) {
      cls = 0;
      pos = *normal;
    } else {
      return;
    }
    std::shared_ptr<nativeWaiter> w = waiting[cls][pos];
    waiting[cls].erase(waiting[cls].begin() + static_cast<std::ptrdiff_t>(pos));
    ++all;
    if (w->remote) ++remote_used;
    w->granted = true;
    // Interactive grants count even while no normal work waits, so a normal waiter arriving after
    // a long run gets the next slot. The cap keeps the counter from growing.
    interactiveRun = cls == 1 ? std::min(interactiveRun + 1, nativeInteractiveBurst) : 0;
    {
      std::lock_guard signal(w->signal_mu);
      w->ready = true;
    }
    w->signal_cv.notify_all();
  }
}

void nativeProcessBudget::give_back(nativeWaiter& w) {
  --all;
  if (w.remote) --remote_used;
  w.granted = false;
}

base::Result<nativeProcessBudget::Release> nativeProcessBudget::acquire(const base::Context& ctx,
                                                                        bool remote) {
  if (base::Error err = ctx.err()) return base::Fail(err);
  auto w = std::make_shared<nativeWaiter>();
  w->ctx = ctx;
  w->remote = remote;
  const int cls = ClassOf(ctx);
  // Registered before mu is taken: it runs at once when ctx has ended, and
  // it touches only the waiter, which it keeps alive.
  base::EndCallback woken = ctx.after_end([w] {
    { std::lock_guard signal(w->signal_mu); }
    w->signal_cv.notify_all();
  });
  {
    std::lock_guard lock(mu);
    waiting[cls].push_back(w);
    dispatch();
  }
  {
    std::unique_lock signal(w->signal_mu);
    w->signal_cv.wait(signal, [&] { return w->ready || ctx.done(); });
  }
  woken.stop();

  std::lock_guard lock(mu);
  // The grant and the end of the context can both have happened by now. The context wins, so a
  // slot already granted is returned and offered to the next waiter.
  if (base::Error err = ctx.err()) {
    if (w->granted) {
      give_back(*w);
    } else {
      Queue& q = waiting[cls];
      q.erase(std::remove(q.begin(), q.end(), w), q.end());
    }
    dispatch();
    return base::Fail(err);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Release([this, w, once] {
    // Copies of the Release share this flag, so the counters drop once however many copies are
    // called.
    if (once->exchange(true)) return;
    std::lock_guard lock(mu);
    give_back(*w);
    dispatch();
  });
}

}  // namespace torvex::client
