/*
 * Returns the feature set of a helper image, running the caller's probe on a miss and reusing the
 * stored set while the file's stat data stays the same. Each pass of get stats the file, then
 * under the cache lock returns a settled entry, claims the key with a new one, or picks a signal
 * to wait on and starts over. The probe runs with the lock released, so calls for other images go
 * on meanwhile.
 */
#include "pkg/client/feature_cache.hpp"

#include <cerrno>
#include <utility>

#include "base/path.hpp"
#include "pkg/client/native_receipt.hpp"

namespace torvex::client {

nativeFeatureCache nativeFeatures;

void nativeOnce::fire() {
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
  }
  state_->cv.notify_all();
}

base::Error nativeOnce::wait(const base::Context& ctx) {
  std::shared_ptr<State> s = state_;
  // Touches only the state it keeps alive, and runs at once on an ended
  // context: registered before the lock is taken.
  base::EndCallback woken = ctx.after_end([s] {
    { std::lock_guard lock(s->mu); }
    // Passing through the mutex first means a waiter that has just seen its context live is
    // already asleep, so this wake-up cannot fall between its test and its sleep.
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->fired || ctx.done(); });
  if (s->fired) return {};
  return ctx.err();
}

bool sameNativeImage(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mode == b.st_mode;
}

std::size_t nativeFeatureCache::size() const {
  std::lock_guard lock(mu);
  return entries.size();
}

base::Result<std::set<std::string>> nativeFeatureCache::get(const base::Context& ctx,
                                                            const std::string& helper,
                                                            const Probe& probe) {
  if (!base::IsAbsolute(helper)) {
    return base::Fail(base::Errorf("native SVN capability probe requires absolute executable"));
  }
  const std::string key = base::CleanPath(helper);
  for (;;) {
    if (base::Error err = ctx.err()) return base::Fail(err);
    struct stat info {};
    if (::stat(key.c_str(), &info) != 0) {
      base::Error err = base::SystemError("stat " + key, errno);
      return base::Fail(base::Wrapf(err, "inspect native SVN image: {}"));
    }
    if (!S_ISREG(info.st_mode)) return base::Fail(base::Errorf("native SVN image is not a regular file"));

    std::shared_ptr<Entry> mine;
    std::shared_ptr<nativeOnce> wait_for;
    {
      std::lock_guard lock(mu);
      if (auto it = entries.find(key); it != entries.end()) {
        if (it->second->ready) {
          wait_for = it->second->ready;
        } else if (sameNativeImage(info, it->second->info)) {
          return it->second->features;
        } else {
          entries.erase(it);
        }
      }
      if (!wait_for) {
        if (entries.size() >= kNativeFeatureEntries) {
          // Drops the first settled entry in key order, not the oldest. Entries with a probe in
          // flight stay, because their waiters count on them.
          for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!it->second->ready) {
              entries.erase(it);
              break;
            }
          }
        }
        if (entries.size() < kNativeFeatureEntries) {
          mine = std::make_shared<Entry>();
          mine->info = info;
          mine->ready = std::make_shared<nativeOnce>();
          entries[key] = mine;
        } else {
          // Every place holds a running probe, so wait until one ends. The signal is copied under
          // the lock, so a probe that ends right afterwards still fires this same object.
          wait_for = finished;
        }
      }
    }
    if (wait_for) {
      if (base::Error err = wait_for->wait(ctx)) return base::Fail(err);
      // The signal carries no result. The next pass stats again and finds the features, or finds
      // no entry after a failed probe and may then probe itself.
      continue;
    }

    base::Result<std::set<std::string>> features = [&]() -> base::Result<std::set<std::string>> {
      base::Result<base::json::Value> receipt = probe(ctx);
      if (!receipt) return base::Fail(receipt.error());
      base::Result<std::set<std::string>> parsed = parseNativeFeatures(*receipt);
      if (!parsed) return parsed;
      struct stat after {};
      // The second stat ties the features to the image seen before the probe; a swap in between
      // would otherwise store one file's features under another's identity.
      if (::stat(key.c_str(), &after) != 0 || !sameNativeImage(info, after)) {
        return base::Fail(base::Errorf("native SVN image changed during capability probe"));
      }
      return parsed;
    }();

    std::shared_ptr<nativeOnce> done;
    {
      std::lock_guard lock(mu);
      if (features) {
        mine->features = *features;
      } else if (auto it = entries.find(key); it != entries.end() && it->second == mine) {
        entries.erase(it);
      }
      // Cleared in the same locked step that stores the features, since a null ready is what tells
      // other callers the entry can be read.
      done = std::exchange(mine->ready, nullptr);
      finished->fire();
      finished = std::make_shared<nativeOnce>();
    }
    done->fire();
    return features;
  }
}

}  // namespace torvex::client
