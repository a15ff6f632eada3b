#include "public-shares/web/fetch_coordinator.hpp"

namespace torvex::publicshares::web {

base::Error FetchCoordinator::Do(const base::Context& ctx, const std::string& key,
                                 const std::function<base::Error()>& fill) {
  std::shared_ptr<fetchCall> call;
  {
    std::unique_lock lock(mu_);
    const auto it = pending_.find(key);
    if (it != pending_.end()) {
      call = it->second;
      lock.unlock();
      // Registered without the lock: on an ended context it runs at once.
      // Taking the lock before notifying means a waiter between its check
      // and its sleep cannot miss the wake-up.
      const base::EndCallback on_end = ctx.after_end([this, call] {
        { const std::lock_guard woken(mu_); }
        call->finished.notify_all();
      });
      lock.lock();
      call->finished.wait(lock, [&] { return call->done || ctx.done(); });
      if (call->done) return call->err;
      return ctx.err();
    }
    call = std::make_shared<fetchCall>();
    pending_.emplace(key, call);
  }

  base::Error err = fill();

  {
    const std::lock_guard lock(mu_);
    call->err = err;
    call->done = true;
    pending_.erase(key);
  }
  call->finished.notify_all();
  return err;
}

}  // namespace torvex::publicshares::web
