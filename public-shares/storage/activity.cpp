/*
 * Counts running requests under one mutex; StopAndWait closes the gate before it waits, so the
 * count can then only fall to zero.
 */
#include "public-shares/storage/activity.hpp"

namespace torvex::publicshares::storage {

bool Activity::Enter() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void Activity::Leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void Activity::StopAndWait() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  idle_.wait(lock, [this] { return running_ <= 0; });
}

}  // namespace torvex::publicshares::storage
