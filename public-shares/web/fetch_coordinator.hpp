// Single flight of cache fills: while one request fills the cache for a
// key, later requests for that key wait for its outcome instead of
// fetching the same object again.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::publicshares::web {

class FetchCoordinator {
 public:
  // Runs `fill` in this thread unless a fill for `key` is already running;
  // then waits for that one's result, or for the end of `ctx` (its error).
  // The fill runs under the context of the caller that started it.
  base::Error Do(const base::Context& ctx, const std::string& key,
                 const std::function<base::Error()>& fill);

 private:
  struct fetchCall {
    bool done = false;
    base::Error err;
    std::condition_variable finished;
  };

  std::mutex mu_;  // guards pending_ and each call's done and err
  std::map<std::string, std::shared_ptr<fetchCall>> pending_;
};

}  // namespace torvex::publicshares::web
