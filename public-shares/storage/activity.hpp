// The drain of a resident service at shutdown: requests entered before the
// stop run to their end, and none enters after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace torvex::publicshares::storage {

class Activity {
 public:
  // False once stopping has begun (the caller refuses the request);
  // otherwise counts one request in progress.
  bool Enter();
  // Ends one request counted by a successful Enter.
  void Leave();
  // Refuses every later Enter, then waits until the last request has left.
  void StopAndWait();

 private:
  std::mutex mu_;  // guards running_ and stopped_
  std::condition_variable idle_;
  std::int64_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace torvex::publicshares::storage
