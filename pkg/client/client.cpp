/*
 * Builds the client New hands out: the constructor copies the options, fills in defaults and fixes
 * the SSH command for the client's lifetime.
 */
#include "pkg/client/client.hpp"

#include <csignal>

#include "base/command.hpp"
#include "pkg/client/ssh.hpp"

namespace torvex::client {

Client::~Client() = default;
NativeCat::~NativeCat() = default;

execClient::execClient(const Options& options)
    : projectionRemove(options.ProjectionRemove),
      projectionComplete(options.ProjectionComplete),
      beginMutation(options.BeginMutation),
      svnPath(options.SvnPath.empty() ? "svn" : options.SvnPath),
      nativeSVNPath(options.NativeSVNPath),
      timeout_(options.Timeout > base::Duration::zero() ? options.Timeout
                                                         : kDefaultNativeTimeout),
      logScope(options.LogScope) {
  // The result is dropped because the group may already be gone.
  finalGroupKill = [](pid_t group) { (void)base::KillProcessGroup(group, SIGKILL); };
  // An identity or known-hosts file asks for SSH; a port or host name alone leaves sshCommand
  // empty.
  if (!options.SSHIdentityFile.empty() || !options.SSHKnownHosts.empty()) {
    sshCommand = buildSSHCommand(options.SSHIdentityFile, options.SSHKnownHosts, options.SSHPort,
                                 options.SSHHostName);
  }
}

std::unique_ptr<Client> New(const Options& options) {
  return std::make_unique<execClient>(options);
}

}  // namespace torvex::client
