/*
 * Turns the process's termination signals into the cancellation of one shared context, set up once
 * and fed by a detached watcher thread.
 */
#include "base/signal_context.hpp"

#include <signal.h>

#include <mutex>
#include <thread>

namespace torvex::base {

Context SignalContext() {
  static std::once_flag once;
  static Context ctx;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [signalled, cancel] = WithCancel(Background());
    ctx = signalled;
    // Started after the mask is set, so it inherits the block that sigwait needs; the loop goes on
    // to absorb later signals.
    std::thread([set, cancel = std::move(cancel)] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) cancel();
      }
    }).detach();
  });
  return ctx;
}

}  // namespace torvex::base
