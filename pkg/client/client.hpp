// The Subversion command client through which the installer reads a
// release repository: its options, the pinned SSH transport it is built
// with, and the client value New hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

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

inline constexpr base::Duration kDefaultNativeTimeout = std::chrono::minutes(30);

// The client New builds. Its SSH command is fixed at construction: empty
// when no SSH transport is configured or the settings are invalid, so that
// svn+ssh commands of this client are refused later.
class execClient final : public Client {
 public:
  explicit execClient(const Options& options);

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
