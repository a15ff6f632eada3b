// The capabilities of native helper images, probed with "--version" once
// per image: an entry is reprobed when the helper file changes (device,
// inode, size, modification time, mode), concurrent callers wait for the
// one probe in flight, and at most 64 images are remembered.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::client {

inline constexpr std::size_t kNativeFeatureEntries = 64;

// A one-shot signal that waiters can leave when their context ends.
class nativeOnce {
 public:
  void fire();
  // Empty once fired; the context's error when it ends first.
  base::Error wait(const base::Context& ctx);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool sameNativeImage(const struct stat& a, const struct stat& b);

class nativeFeatureCache {
 public:
  using Probe = std::function<base::Result<base::json::Value>(const base::Context&)>;

  base::Result<std::set<std::string>> get(const base::Context& ctx, const std::string& helper,
                                          const Probe& probe);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    struct stat info {};
    std::shared_ptr<nativeOnce> ready;  // while a probe is in flight
    std::set<std::string> features;
  };

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> entries;  // guarded by mu
  // Fired and replaced whenever a probe ends.
  std::shared_ptr<nativeOnce> finished = std::make_shared<nativeOnce>();  // guarded by mu
};

// The cache of every client that has none of its own.
extern nativeFeatureCache nativeFeatures;

}  // namespace torvex::client
