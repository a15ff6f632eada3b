// The repository directory rules that the lock guard hooks and the archive
// gates share.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::repoworker {

// A directory is a repository when its `format` is a regular file and its
// `db` a directory, both looked at through symbolic links; anything that
// cannot be examined is not one.
bool validRepo(const std::string& path);

// <repository>/hooks of an absolute, valid repository ("lock guards require
// an absolute SVN repository") whose directory and hooks directory are real
// directories, not symbolic links ("lock guard repository and hooks must be
// real directories"); an examination error is returned unchanged.
base::Result<std::string> lockGuardDirectory(const std::string& repository);

}  // namespace torvex::repoworker

#include <vector>

namespace torvex::repoworker {

// "torvex.lock-force-guard/v2" and a newline: what a hook target must print
// for "--lock-guard-version".
inline constexpr std::string_view kLockGuardHandshake = "torvex.lock-force-guard/v2\n";

// The per-repository lock under which hook links and the quota marker are
// written, inside the hooks directory.
inline constexpr std::string_view kLockGuardLockFile = ".torvex-lock-guards.lock";

struct LockGuardStatus {
  std::string Hook;   // "pre-lock" or "pre-unlock"
  std::string State;  // "missing", "installed" or "foreign"
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("hook", &LockGuardStatus::Hook),
                      Member("state", &LockGuardStatus::State)};
  }
  friend bool operator==(const LockGuardStatus&, const LockGuardStatus&) = default;
};

// Runs the executable with "--lock-guard-version" (10 seconds at most) and
// accepts exactly the handshake line.
base::Error CheckLockGuardExecutable(const std::string& executable);

// "pre-lock" then "pre-unlock"; "installed" only for a link whose target
// text is the executable path byte for byte. Runs nothing.
base::Result<std::vector<LockGuardStatus>> InspectLockGuards(const std::string& repository,
                                                             const std::string& executable);

// Links every missing guard to the executable after the handshake, under
// the hooks lock; a foreign hook stops it before anything is linked.
base::Error InstallLockGuards(const std::string& repository, const std::string& executable);

// Links hooks/<hook> to the executable unless it already is that link; any
// other file of that name is preserved and refused. Call under the hooks
// lock.
base::Error linkGuardHook(const std::string& hooks, const std::string& hook,
                          const std::string& executable);

}  // namespace torvex::repoworker
