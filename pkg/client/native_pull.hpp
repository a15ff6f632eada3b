// The pull-pause mailbox: a private file through which a running native
// pull is asked to stop at a safe point ("0" and the token while running,
// "1" once a pause is asked for), and stopped by force when it has not
// ended 2 seconds after the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "pkg/runtime/pull_pause.hpp"

namespace torvex::client {

// "pull paused; resume requires working-copy reconciliation"
extern const base::Error ErrPullPaused;

// A failure receipt's code for a helper that stopped because it was asked to.
inline constexpr std::int64_t kNativePullCancelledCode = 200015;
inline constexpr base::Duration kPullPauseGrace = std::chrono::seconds(2);
inline constexpr std::string_view kPullPauseVar = "TORVEX_SVN_PULL_PAUSE";
inline constexpr std::string_view kPullTokenVar = "TORVEX_SVN_PULL_TOKEN";
inline constexpr std::string_view kPullMailboxPrefix = "torvex-pull-pause-";

struct nativeMailbox {
  // The two variables for the helper; none without a signal.
  std::vector<std::string> env;
  // Stops the watcher, then closes and removes the file; once.
  std::function<void()> finish;
  // Written by the watcher, read after finish has returned.
  std::shared_ptr<std::atomic<bool>> requested;
  std::shared_ptr<std::atomic<bool>> forced;
};

// Without a signal: nothing to do. A signal that has fired already:
// ErrPullPaused. Otherwise the mailbox and its watcher, which on the signal
// writes the pause byte and, 2 seconds later, cancels the command through
// `cancel` when finish has not been called by then.
base::Result<nativeMailbox> nativePullMailbox(const base::Context& command_ctx,
                                              const std::optional<runtime::PullPauseSignal>& signal,
                                              base::CancelFunc cancel);

// Creates the mailbox at `path`, 0600, only where nothing exists yet (a
// planted file or link is refused, never followed), holding "0" and the
// token, flushed to disk.
base::Result<base::Fd> createPullMailboxFile(const std::string& path, std::string_view token);

// The entries without the two mailbox variables (names in any letter case).
std::vector<std::string> withoutPullEnvironment(const std::vector<std::string>& env);

// The helper's receipt says it stopped because it was asked to: "ok" not
// true and an error with code 200015.
bool nativePullCancelled(std::string_view stdout_text);

}  // namespace torvex::client
