// A real sshd on loopback for end-to-end tests, the system accounts it logs
// clients in to, and logins with a client key.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

// A free TCP port on 127.0.0.1 at the time of asking.
int FreePort();
// Whether something accepts connections on 127.0.0.1:<port>.
bool Accepts(int port);

// The state account and its login names as the installer makes them:
// _torvex-state, and _torvex-client, _torvex-data, _torvex-tunnel and
// _torvex-onboard with the same uid and gid (shell /bin/sh, password "*"),
// all listed in the group _torvex-public; _torvex-recovery, the recovery
// login, is a further name of the same uid. Names that exist already are
// kept; an alias with another uid is an error. Tests that call it share a CTest
// RESOURCE_LOCK, so that only one creates them.
struct StateAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};
base::Result<StateAccount> EnsureStateAccounts();

// The link web program's account as the installer makes it: _torvex-links
// with its own uid, listed in _torvex-public. Kept when it exists.
base::Result<StateAccount> EnsureLinksAccount();
// The web server's group (nginx's workers), which the link web program
// hands its FastCGI socket to: _torvex-links made as above and listed in
// `group`, which must exist.
base::Result<StateAccount> EnsureLinksWebGroup(const std::string& group);

// The prefix that runs a program as the state account under `login`, with
// an environment of USER and PATH only.
std::vector<std::string> AsStateAccount(const std::string& login);

// Runs `body` in a child that has become the state account as its
// programs do (its groups, USER=_torvex-state): for a program's passes
// called in-process, so that the owner rules of the stores apply as in
// production. The body's text; a failed drop or a crash is an error.
base::Result<std::string> InStateAccount(const std::function<std::string()>& body);

// Whether a set-user-id program in `dir` runs with its owner's rights: its
// file system is not mounted nosuid and this process has no_new_privs unset.
bool SetUserIDApplies(const std::string& dir);
// `program` copied to `path` as root:<gid>, mode 04550: the ownership
// corrector as the installer installs it.
void InstallSetUserIDRoot(const std::string& program, const std::string& path, gid_t gid);

// chown -R to the account, not following links.
void ChownTree(const std::string& path, const StateAccount& account);

// unshare and a script that, in a private mount namespace, binds <dir>/etc
// over /etc/torvex, <dir>/libexec over /usr/local/libexec/torvex and, when
// it exists, <dir>/pam.d over /etc/pam.d (on overlays of /etc and
// /usr/local made below <dir>/ns, which must exist), then runs the
// arguments appended to the command.
base::Command InstalledNamespace(const std::string& dir);

// Sends SIGTERM and waits for the end (its process group's, when it leads
// one) at most 10 s, then kills it; a kill fails the test, naming `what`.
void Stop(base::Process& process, const std::string& what);

// flock(1) holding `path` exclusively (for at most 60 s), returned once it
// holds it; the test fails when it does not within 5 s. End it with Stop.
std::optional<base::Process> HoldFileLock(const std::string& path);
// Whether `path` can be locked exclusively at once.
bool FileLockFree(const std::string& path);

// Writes <dir>/sshd_config (loopback on a free port, stored in *port,
// <dir>/hostkey made when missing, <dir>/sshd.pid, LogLevel ERROR, then the
// lines of `config`) and starts sshd -D -e through `launch` (the sshd command
// line appended), or directly when `launch` has no path, in a process group
// of its own; returns once it accepts connections, or fails the test and
// returns nothing when it does not within 5 s.
std::optional<base::Process> StartSshd(const std::string& dir, const std::string& config,
                                       base::Command launch, int* port);

// InstalledNamespace running `argv`, with <dir>/ns made: the namespace the
// Sshd below runs in.
base::Command ServerNamespaceCommand(const std::string& dir, const std::vector<std::string>& argv);

// The sshd lines of the client and data logins: public keys only from the
// activation root's authorized_keys below `dir` for _torvex-client and
// _torvex-data, StrictModes and PAM on, no user environment, no root, the
// state account itself refused.
std::string ClientLoginsSshdConfig(const std::string& dir);

// sshd -D -e -f <dir>/sshd_config in a private mount namespace where
// <dir>/etc is bound over /etc/torvex, <dir>/libexec over
// /usr/local/libexec/torvex and, when they exist, <dir>/pam.d over
// /etc/pam.d, <dir>/var-mobile over /var/torvex-mobile and
// <dir>/local-bin over /usr/local/bin; `config` holds the lines after the listening
// and host key lines; sshd's log goes to <dir>/sshd.log. Stopped when
// destroyed.
class Sshd {
 public:
  Sshd(const std::string& dir, const std::string& config);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool running() const { return process_.has_value(); }

  // ssh -i <key> <user>@127.0.0.1 [command], with `input` on its standard
  // input; no command when `command` is empty. Login drops sshd's notice
  // about a missing home directory from the error output.
  [[nodiscard]] base::Command LoginCommand(const std::string& key, const std::string& user,
                                           const std::string& command) const;
  Outcome Login(const std::string& key, const std::string& user, const std::string& command,
                const std::string& input = "") const;

 private:
  std::string dir_;
  int port_ = 0;
  std::optional<base::Process> process_;
};

// A session held open: ssh with "svnserve -t" whose input stays open until
// Finish, and whose greeting shows that the session runs; its error output
// goes to `err_path`.
class HeldSession {
 public:
  HeldSession(const Sshd& sshd, const std::string& key, const std::string& user,
              const std::string& err_path = "/dev/null");
  // A test that failed already does not wait for the server: the session
  // is killed.
  ~HeldSession();
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;

  [[nodiscard]] bool greeted() const { return greeted_; }
  // The error output without sshd's notice about the missing home.
  [[nodiscard]] std::string err() const;
  [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Closes the client's input and waits for ssh: the session's status.
  int Finish();
  // Waits for a session that the server ends, the client's input open; a
  // session still there after the bound fails the test and is killed.
  int Wait();

 private:
  std::string err_path_;
  base::Fd input_;
  base::Fd output_;
  bool greeted_ = false;
  std::optional<base::Process> process_;
};

}  // namespace torvex::e2e
