// The Subversion command client through which the installer reads a
// release repository: its options, the pinned SSH transport it is built
// with, and the client value New hands out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/client/feature_cache.hpp"
#include "pkg/client/native_receipt.hpp"
#include "pkg/runtime/pull_pause.hpp"

namespace torvex::client {

// A projection entry the helper asks its caller to drop.
struct ProjectionRemoval {
  std::string Schema;
  std::string Operation;
  std::uint32_t Sequence = 0;
  std::string Root;
  std::string Path;
  std::string FileID;

  static auto json_members() {
    using base::json::Member;
    using P = ProjectionRemoval;
    return std::tuple{Member("schema", &P::Schema),     Member("operation", &P::Operation),
                      Member("sequence", &P::Sequence), Member("root", &P::Root),
                      Member("path", &P::Path),         Member("file_id", &P::FileID)};
  }
};

struct Options {
  std::function<base::Error(const base::Context&, const ProjectionRemoval&)> ProjectionRemove;
  std::function<base::Error(const base::Context&, const std::string&)> ProjectionComplete;
  // Called before a mutating command; the function it returns, if any, is
  // called when the command is done.
  std::function<std::function<void()>()> BeginMutation;
  // Empty: "svn".
  std::string SvnPath;
  // Absolute path of the native helper; empty disables the native path.
  std::string NativeSVNPath;
  // Of one native command; zero or negative: 30 minutes.
  base::Duration Timeout{0};
  std::string LogScope;
  std::string SSHIdentityFile;
  std::string SSHKnownHosts;
  // 0: the default port.
  int SSHPort = 0;
  // Connect here instead of the URL's host (a port in it is ignored).
  std::string SSHHostName;
};

class Client {
 public:
  virtual ~Client();
};

// Fetching one file through the native helper; the Client New returns
// offers it.
class NativeCat {
 public:
  virtual ~NativeCat();
  // The file at `url` written to `out_path`, its size checked against the
  // helper's receipt.
  virtual base::Error CatTo(const base::Context& ctx, const std::string& url,
                            const std::string& out_path) = 0;
};

inline constexpr base::Duration kDefaultNativeTimeout = std::chrono::minutes(30);
// Local commands in a working copy get at most this long.
inline constexpr base::Duration kNativeLocalTimeout = std::chrono::seconds(30);
// After the helper exits (or is killed), its output gets this long.
inline constexpr base::Duration kNativeWaitDelay = std::chrono::seconds(2);

// Marks a command as one that reaches a repository, when true.
struct nativeRemoteContextKey {
  using Value = bool;
};

// The client New builds. Its SSH command is fixed at construction: empty
// when no SSH transport is configured or the settings are invalid, so that
// svn+ssh commands of this client are refused later.
class execClient final : public Client, public NativeCat {
 public:
  explicit execClient(const Options& options);

  // One native command, verb first: the mutation barrier, the pull-pause
  // check, this client's mutex, a process slot, the time limit, the image
  // pin, capped output, the receipt. Resources are given back in reverse.
  base::Result<base::json::Value> nativeCommandInput(const base::Context& ctx, const std::string& dir,
                                                     base::Duration limit,
                                                     const std::optional<std::string>& input,
                                                     const std::vector<std::string>& args);
  // A local command in the working copy `wc` (absolute), at most 30 s.
  base::Result<base::json::Value> nativeRun(const base::Context& ctx, const std::string& wc,
                                            const std::vector<std::string>& args);
  // A command that reaches a repository; svn+ssh only with an SSH command.
  base::Result<base::json::Value> nativeRemoteInput(const base::Context& ctx, const std::string& wc,
                                                    const std::optional<std::string>& input,
                                                    const std::vector<std::string>& args);
  base::Result<nativeInfoEntry> nativeInfo(const base::Context& ctx, const std::string& wc,
                                           const std::string& rel);
  base::Error CatTo(const base::Context& ctx, const std::string& url,
                    const std::string& out_path) override;
  base::Error nativeRequireFeature(const base::Context& ctx, const std::string& feature);
  // The context's pull-pause signal for a pull verb, once the helper is
  // known to honour it.
  base::Result<std::optional<runtime::PullPauseSignal>> pullSignal(const base::Context& ctx,
                                                                   const std::string& verb);
  // The finish function of BeginMutation for a mutating verb; none else.
  std::function<void()> mutationBarrier(const std::vector<std::string>& args);

  // The client's own capability cache; none: the process-wide one.
  std::shared_ptr<nativeFeatureCache> featureCache;
  // The last kill of the helper's process group, sent while the exited
  // helper is still unreaped (so the group id cannot have been reused).
  std::function<void(pid_t)> finalGroupKill;

  [[nodiscard]] const std::string& svn_path() const { return svnPath; }
  [[nodiscard]] const std::string& native_svn_path() const { return nativeSVNPath; }
  [[nodiscard]] base::Duration timeout() const { return timeout_; }
  [[nodiscard]] const std::string& log_scope() const { return logScope; }
  [[nodiscard]] const std::string& ssh_command() const { return sshCommand; }

 private:
  std::function<base::Error(const base::Context&, const ProjectionRemoval&)> projectionRemove;
  std::function<base::Error(const base::Context&, const std::string&)> projectionComplete;
  std::function<std::function<void()>()> beginMutation;
  std::string svnPath;
  std::string nativeSVNPath;
  base::Duration timeout_;
  std::string logScope;
  std::string sshCommand;
  // Serialises the native commands of one client.
  std::mutex mu;
};

// Never fails: invalid SSH settings only leave the SSH command empty.
std::unique_ptr<Client> New(const Options& options);

}  // namespace torvex::client
