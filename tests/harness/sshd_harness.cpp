/*
 * Runs a real sshd, and sessions against it, for tests that need system accounts and files at
 * their installed paths. The Ensure functions create accounts and groups and can be repeated;
 * InstalledNamespace wraps a command so that it sees the fixture directory mounted at those paths.
 * Sshd starts the daemon through that wrapper and StartSshd, then builds ssh client commands,
 * which Login runs to completion and HeldSession keeps open. Many helpers report through gtest
 * expectations, so they belong inside a running test.
 */
#include "tests/harness/sshd_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"

namespace torvex::e2e {

namespace {

constexpr const char* kStateLogin = "_torvex-state";
// Further login names for the uid and gid of kStateLogin; EnsureStateAccounts creates them and
// refuses one that has other ids.
constexpr const char* kAliases[] = {"_torvex-client", "_torvex-data", "_torvex-tunnel",
                                    "_torvex-onboard",
                                    "_torvex-recovery"};
constexpr const char* kPublicGroup = "_torvex-public";

// Inside the new mount namespace: overlays on /etc and /usr/local (and on
// /var when the mobile ledger's mount point is missing; their own upper
// layers per run) make the mount points exist there only, then the fixture
// directories are bound over them. An overlay shows none of the mounts
// below its lower directory, so a fixture under /var is kept aside over the
// overlay and moved back over itself, with every mount the test made in it.
// The last line leaves a marker where the test looks for it: a namespace
// that sees another fixture than the test writes it out of the test's sight.
constexpr const char* kNamespaceScript =
    "set -e\n"
    "d=$1; shift\n"
    "u=$(mktemp -d \"$d/ns/run.XXXXXX\")\n"
    "for layer in etc local; do mkdir \"$u/$layer\" \"$u/$layer-work\"; done\n"
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=$u/etc,workdir=$u/etc-work /etc\n"
    "mount -t overlay overlay -o lowerdir=/usr/local,upperdir=$u/local,workdir=$u/local-work "
    "/usr/local\n"
    "mkdir -p /etc/torvex /usr/local/libexec/torvex\n"
    "mount --bind \"$d/etc\" /etc/torvex\n"
    "mount --bind \"$d/libexec\" /usr/local/libexec/torvex\n"
    "if [ -d \"$d/pam.d\" ]; then mount --bind \"$d/pam.d\" /etc/pam.d; fi\n"
    "if [ -d \"$d/var-mobile\" ]; then\n"
    "  if [ ! -d /var/torvex-mobile ]; then\n"
    "    mkdir \"$u/var\" \"$u/var-work\" /etc/.torvex-fixture\n"
    "    mount --rbind \"$d\" /etc/.torvex-fixture\n"
    "    mount -t overlay overlay -o lowerdir=/var,upperdir=$u/var,workdir=$u/var-work /var\n"
    "    mkdir /var/torvex-mobile\n"
    "    mount --move /etc/.torvex-fixture \"$d\"\n"
    "  fi\n"
    "  mount --bind \"$d/var-mobile\" /var/torvex-mobile\n"
    "fi\n"
    "if [ -d \"$d/local-bin\" ]; then mkdir -p /usr/local/bin; "
    "mount --bind \"$d/local-bin\" /usr/local/bin; fi\n"
    "echo \"$$\" > \"$d/ns/visible.$$\"\n"
    "exec \"$@\"\n";

// The copy is shallow: its string members still point into storage that the next getpwnam call may
// overwrite. Callers here use only the numeric ids or the fact that the account exists.
std::optional<struct passwd> Lookup(const char* name) {
  struct passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return std::nullopt;
  return *pw;
}

base::Error AccountTool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/sbin/" + tool;
  cmd.args = args;
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Outcome r = RunCommand(cmd);
  // The last argument is the account or group name in the calls here, which makes it the useful
  // one to report. args must not be empty.
  if (r.status != 0) return base::Error::New(tool + " " + args.back() + ": " + r.err);
  return {};
}

base::Error UserAdd(const std::vector<std::string>& args) { return AccountTool("useradd", args); }

// Whether `login` is listed in `group`: supplementary groups are found by
// login name, so every alias is listed itself.
bool Listed(const char* group, const char* login) {
  struct group* g = ::getgrnam(group);
  if (g == nullptr) return false;
  // gr_mem ends with a null pointer. It holds supplementary members only, so a login whose primary
  // group this is may be absent from it.
  for (char** m = g->gr_mem; *m != nullptr; ++m) {
    if (std::string_view(*m) == login) return true;
  }
  return false;
}

}  // namespace

// Binding to port 0 lets the kernel choose. The socket is closed before the return, so the port is
// only likely to be free still when the caller binds it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The state account comes first because its uid and gid are what the aliases are made with.
// Existing accounts and memberships are kept, so a second call changes nothing.
base::Result<StateAccount> EnsureStateAccounts() {
  // The password field "*" matches no password, yet it does not mark the account as locked the way
  // useradd's default "!" does, so sshd can still accept a key.
  const std::vector<std::string> common = {
      "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", "--password", "*"};
  if (!Lookup(kStateLogin)) {
    std::vector<std::string> args = {"--system", "--user-group"};
    args.insert(args.end(), common.begin(), common.end());
    args.push_back(kStateLogin);
    if (base::Error err = UserAdd(args)) return base::Fail(err);
  }
  std::optional<struct passwd> state = Lookup(kStateLogin);
  if (!state) return base::Fail(base::Error::New("no _torvex-state account"));
  StateAccount account{state->pw_uid, state->pw_gid};
  for (const char* alias : kAliases) {
    if (std::optional<struct passwd> pw = Lookup(alias)) {
      // An alias that exists with other ids is reported and not altered, since files made under it
      // would belong to a different account.
      if (pw->pw_uid != account.uid || pw->pw_gid != account.gid) {
        return base::Fail(base::Error::New(std::string(alias) + " exists with another uid"));
      }
      continue;
    }
    // --non-unique is what lets useradd give out a uid that is already in use.
    std::vector<std::string> args = {"--non-unique", "--uid", std::to_string(account.uid), "--gid",
                                     std::to_string(account.gid)};
    args.insert(args.end(), common.begin(), common.end());
    args.push_back(alias);
    if (base::Error err = UserAdd(args)) return base::Fail(err);
  }
  if (::getgrnam(kPublicGroup) == nullptr) {
    if (base::Error err = AccountTool("groupadd", {"--system", kPublicGroup})) {
      return base::Fail(err);
    }
  }
  std::vector<const char*> members = {kStateLogin};
  members.insert(members.end(), std::begin(kAliases), std::end(kAliases));
  for (const char* login : members) {
    if (Listed(kPublicGroup, login)) continue;
    // -a adds the group to those the login already has; -G alone would replace the whole list.
    if (base::Error err = AccountTool("usermod", {"-a", "-G", kPublicGroup, login})) {
      return base::Fail(err);
    }
  }
  return account;
}

// Tells whether a set-user-ID program in `dir` would really change uid when this process runs it.
// A nosuid mount or the no_new_privs flag makes the kernel ignore the bit.
bool SetUserIDApplies(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOSUID) != 0) return false;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads "NoNewPrivs:", a tab and 0 or 1, so finding a 1 means the flag is set. A
    // status file without the line counts as not set.
    if (line.rfind("NoNewPrivs:", 0) == 0) return line.find('1') == std::string::npos;
  }
  return true;
}

void InstallSetUserIDRoot(const std::string& program, const std::string& path, gid_t gid) {
  std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
  // The owner is changed before the mode because chown clears the set-user-ID bit of an
  // executable.
  ASSERT_EQ(::chown(path.c_str(), 0, gid), 0) << path;
  // 04550 is set-user-ID plus read and execute for owner and group, with nothing for others, so
  // apart from root only members of `gid` can run it.
  ASSERT_EQ(::chmod(path.c_str(), 04550), 0) << path;
}

// Unlike the aliases, this account has a uid and primary group of its own; it shares only the
// public group with them.
base::Result<StateAccount> EnsureLinksAccount() {
  constexpr const char* kLinksLogin = "_torvex-links";
  if (!Lookup(kLinksLogin)) {
    if (base::Error err = UserAdd({"--system", "--user-group", "--no-create-home", "--home-dir",
                                   "/nonexistent", "--shell", "/bin/sh", "--password", "*",
                                   kLinksLogin})) {
      return base::Fail(err);
    }
  }
  if (::getgrnam(kPublicGroup) == nullptr) {
    if (base::Error err = AccountTool("groupadd", {"--system", kPublicGroup})) {
      return base::Fail(err);
    }
  }
  if (!Listed(kPublicGroup, kLinksLogin)) {
    if (base::Error err = AccountTool("usermod", {"-a", "-G", kPublicGroup, kLinksLogin})) {
      return base::Fail(err);
    }
  }
  std::optional<struct passwd> links = Lookup(kLinksLogin);
  if (!links) return base::Fail(base::Error::New("no _torvex-links account"));
  return StateAccount{links->pw_uid, links->pw_gid};
}

base::Result<StateAccount> EnsureLinksWebGroup(const std::string& group) {
  base::Result<StateAccount> links = EnsureLinksAccount();
  if (!links) return links;
  // `group` must exist beforehand: it is looked up and not created, and its absence is an error.
  if (::getgrnam(group.c_str()) == nullptr) {
    return base::Fail(base::Errorf("no group {}", group));
  }
  if (!Listed(group.c_str(), "_torvex-links")) {
    if (base::Error err = AccountTool("usermod", {"-a", "-G", group, "_torvex-links"})) {
      return base::Fail(err);
    }
  }
  return links;
}

// Returns the front of an argument list, to which the program and its arguments are appended. The
// uid and groups are those of _torvex-state whatever `login` is; env -i empties the environment,
// so USER is what tells the program which alias it stands for.
std::vector<std::string> AsStateAccount(const std::string& login) {
  return {"/usr/bin/setpriv", "--reuid=_torvex-state", "--regid=_torvex-state",
          "--init-groups",    "/usr/bin/env",          "-i",
          "USER=" + login,    "PATH=/usr/bin:/bin"};
}

// `body` runs in a child process, so dropping privileges there leaves the test process as it was.
// Its result comes back as text.
base::Result<std::string> InStateAccount(const std::function<std::string()>& body) {
  base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&]() -> std::string {
    if (!base::testing::DropToAccount(kStateLogin) || ::setenv("USER", kStateLogin, 1) != 0) {
      return "drop failed";
    }
    // The prefix tells a finished body from a failed drop: "ok:abc" gives "abc", while "drop
    // failed" lacks it and becomes the error.
    return "ok:" + body();
  });
  if (!child) return base::Fail(child.error());
  if (child->status != 0) {
    return base::Fail(base::Errorf("state account child ended with wait status {}", child->status));
  }
  if (!child->output.starts_with("ok:")) return base::Fail(base::Error::New(child->output));
  return child->output.substr(3);
}

void ChownTree(const std::string& path, const StateAccount& account) {
  base::Command cmd;
  cmd.path = "/bin/chown";
  // -h changes a symbolic link itself and not the file it points to.
  cmd.args = {"-R", "-h", fmt::format("{}:{}", account.uid, account.gid), "--", path};
  EXPECT_EQ(RunCommand(cmd).status, 0) << path;
}

std::optional<base::Process> StartSshd(const std::string& dir, const std::string& config,
                                       base::Command launch, int* port) {
  std::filesystem::create_directories("/run/sshd");
  // A host key already in `dir` is kept, so later starts there show clients the same key, and
  // ssh-keygen is not asked to overwrite a file.
  if (!std::filesystem::exists(dir + "/hostkey")) {
    Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/hostkey"});
  }
  *port = FreePort();
  // `config` goes last for two reasons: sshd takes the first value it finds for most keywords, so
  // the fixed lines win, and a Match block at its end would otherwise swallow whatever followed.
  WriteText(
      dir + "/sshd_config",
      fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}/hostkey\nPidFile {}/sshd.pid\n"
                  "LogLevel ERROR\n{}",
                  *port, dir, dir, config),
      0600);
  const std::vector<std::string> sshd = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
  // Without a launcher sshd is started directly. With one, the whole sshd command line including
  // its path is appended, and the launcher's own environment is kept.
  if (launch.path.empty()) {
    launch.path = sshd[0];
    launch.args.assign(sshd.begin() + 1, sshd.end());
    launch.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  } else {
    launch.args.insert(launch.args.end(), sshd.begin(), sshd.end());
  }
  launch.own_process_group = true;
  base::Result<base::Process> process = launch.start(base::Background());
  EXPECT_TRUE(process) << process.error().text();
  if (!process) return std::nullopt;
  // Until it listens; a start-up wait, not a measurement.
  for (int i = 0; i < 500 && !Accepts(*port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Up to 500 sleeps of 10 ms have passed by now. A daemon that still refuses is stopped here,
  // because the caller gets no process to stop.
  if (!Accepts(*port)) {
    ADD_FAILURE() << "sshd did not accept connections on port " << *port << " within 5s";
    Stop(*process, "sshd");
    return std::nullopt;
  }
  return std::move(*process);
}

// SIGTERM lets sshd end in its own way. The wait is bounded at 10 s, and running over it is a test
// failure.
void Stop(base::Process& process, const std::string& what) {
  (void)process.signal(SIGTERM);
  base::Result<base::ProcessState> state =
      base::testing::WaitWithin(process, what + " after SIGTERM", std::chrono::seconds(10));
  EXPECT_TRUE(state) << state.error().text();
}

// -n makes flock give up at once when the lock is held. The probe asks for an exclusive lock, so a
// shared holder also counts as taken, and it owns a free lock itself while /bin/true runs.
bool FileLockFree(const std::string& path) {
  base::Command probe;
  probe.path = "/usr/bin/flock";
  probe.args = {"-n", path, "/bin/true"};
  probe.env = {"PATH=/usr/bin:/bin"};
  return RunCommand(probe).status == 0;
}

std::optional<base::Process> HoldFileLock(const std::string& path) {
  base::Command hold;
  hold.path = "/usr/bin/flock";
  // The lock lasts while the sleep runs, so a holder that is not stopped lets go after 60 s.
  // Without -n it waits its turn should a probe have the lock at that moment.
  hold.args = {"-x", path, "/bin/sleep", "60"};
  hold.env = {"PATH=/usr/bin:/bin"};
  hold.own_process_group = true;
  base::Result<base::Process> holder = hold.start(base::Background());
  EXPECT_TRUE(holder) << holder.error().text();
  if (!holder) return std::nullopt;
  // The start of the process does not yet mean the lock is taken, so this polls until a probe is
  // turned away, for about 5 s.
  for (int i = 0; i < 500 && FileLockFree(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(FileLockFree(path)) << "flock(1) does not hold " << path << " after 5 s";
  return std::move(*holder);
}

// Key logins are off by default through AuthorizedKeysFile none and opened for two logins only.
// The Match block runs to the end of the file, so it must stay last. With StrictModes yes, sshd
// also checks the owner and mode of the keys file and of the directories above it.
std::string ClientLoginsSshdConfig(const std::string& dir) {
  return "AuthorizedKeysFile none\nStrictModes yes\nUsePAM yes\n"
         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
         "PubkeyAuthentication yes\nPermitUserEnvironment no\nPermitRootLogin no\n"
         "DenyUsers _torvex-state\n"
         "Match User _torvex-client,_torvex-data\n  AuthorizedKeysFile " +
         dir + "/act/authorized_keys\n";
}

// The arguments end with the script's $0 and the fixture directory; the command to run is appended
// after them. The script makes its layers below <dir>/ns, so callers create that directory first.
base::Command InstalledNamespace(const std::string& dir) {
  base::Command cmd;
  cmd.path = "/usr/bin/unshare";
  cmd.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", kNamespaceScript, "sh", dir};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return cmd;
}

base::Command ServerNamespaceCommand(const std::string& dir, const std::vector<std::string>& argv) {
  std::filesystem::create_directories(dir + "/ns");
  base::Command cmd = InstalledNamespace(dir);
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  return cmd;
}

// process_ is filled only after the namespace check, so a failed start leaves an object whose
// destructor does nothing.
Sshd::Sshd(const std::string& dir, const std::string& config) : dir_(dir) {
  std::filesystem::create_directories(dir + "/ns");
  base::Command cmd = InstalledNamespace(dir);
  // sshd's own log, kept beside its configuration.
  base::Result<base::Fd> log =
      base::OpenFile(dir + "/sshd.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  EXPECT_TRUE(log) << log.error().text();
  // The descriptor is only borrowed, so `log` has to stay open until StartSshd has started the
  // child.
  if (log) cmd.stderr_to = base::Output::ToFd(log->get());
  std::optional<base::Process> started = StartSshd(dir, config, std::move(cmd), &port_);
  if (!started) return;
  // unshare without --fork, the shell and sshd replace one another by exec, so they share one pid.
  // The shell's $$ in the marker name therefore equals the pid of the started process.
  const std::string marker = fmt::format("{}/ns/visible.{}", dir, started->pid());
  if (!std::filesystem::exists(marker)) {
    ADD_FAILURE() << "sshd's namespace does not see the test's fixture: its marker " << marker
                  << " is missing here";
    Stop(*started, "sshd");
    return;
  }
  process_.emplace(*std::move(started));
}

Sshd::~Sshd() {
  if (process_) Stop(*process_, "sshd");
}

// The options cut ssh off from the user's own setup: no config file, no agent keys beyond `key`,
// no prompts. The host key is accepted unseen and recorded nowhere, so fresh servers on reused
// ports cause no mismatch.
base::Command Sshd::LoginCommand(const std::string& key, const std::string& user,
                                 const std::string& command) const {
  base::Command cmd;
  cmd.path = "/usr/bin/ssh";
  cmd.args = {"-F",
              "/dev/null",
              "-T",
              "-i",
              key,
              "-p",
              std::to_string(port_),
              "-o",
              "BatchMode=yes",
              "-o",
              "IdentitiesOnly=yes",
              "-o",
              "StrictHostKeyChecking=no",
              "-o",
              "UserKnownHostsFile=/dev/null",
              "-o",
              "LogLevel=ERROR",
              user + "@127.0.0.1"};
  // With no command, ssh asks for the account's shell, or gets the forced command if the key has
  // one.
  if (!command.empty()) cmd.args.push_back(command);
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
  return cmd;
}

Outcome Sshd::Login(const std::string& key, const std::string& user, const std::string& command,
                    const std::string& input) const {
  base::Command cmd = LoginCommand(key, user, command);
  cmd.stdin_from = base::Input::Bytes(input);
  Outcome r = RunCommand(cmd);
  // sshd's own notice for accounts without a home directory.
  constexpr std::string_view kNoHome = "Could not chdir to home directory ";
  // Removes that first line only, so tests can compare the rest. If there is no newline, npos + 1
  // wraps to 0 and nothing is erased.
  if (r.err.starts_with(kNoHome)) r.err.erase(0, r.err.find('\n') + 1);
  return r;
}

// Starts svnserve -t over ssh and returns once its greeting begins, leaving the session open with
// the test holding both pipe ends. Standard error goes to a file, so it can be read at any time
// without draining a pipe.
HeldSession::HeldSession(const Sshd& sshd, const std::string& key, const std::string& user,
                         const std::string& err_path)
    : err_path_(err_path) {
  base::Result<base::Pipe> in = base::MakePipe();
  base::Result<base::Pipe> out = base::MakePipe();
  base::Result<base::Fd> err = base::OpenFile(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(in && out && err);
  base::Command cmd = sshd.LoginCommand(key, user, "svnserve -t");
  cmd.stdin_from = base::Input::FromFd(in->read.get());
  cmd.stdout_to = base::Output::ToFd(out->write.get());
  cmd.stderr_to = base::Output::ToFd(err->get());
  cmd.own_process_group = true;
  base::Result<base::Process> process = cmd.start(base::Background());
  EXPECT_TRUE(process) << process.error().text();
  (void)in->read.close();
  (void)out->write.close();
  // The child's ends were closed just above. Had this process kept the write end of the output
  // pipe, reading would never reach end of file after ssh exits.
  input_ = std::move(in->write);
  output_ = std::move(out->read);
  if (process) process_.emplace(*std::move(process));
  base::Result<std::string> greeting =
      base::testing::ReadWithin(output_.get(), '(', "svnserve greeting from " + user);
  EXPECT_TRUE(greeting) << greeting.error().text() << "\n" << this->err();
  // The svn protocol greeting opens with a parenthesis. Any text in front of it makes the
  // comparison fail, so greeted_ also means the stream was clean up to there.
  greeted_ = greeting && *greeting == "(";
}

HeldSession::~HeldSession() {
  // After a failure the session may be stuck, so it is killed and the wait in Finish can end
  // quickly.
  if (process_ && ::testing::Test::HasFailure()) (void)process_->signal(SIGKILL);
  (void)Finish();
}

// Reads the file afresh on each call, at most 1 MiB of it, and gives an empty string if it cannot
// be read.
std::string HeldSession::err() const {
  std::string text;
  if (base::Result<base::Fd> fd = base::OpenFile(err_path_, O_RDONLY)) {
    base::Result<std::string> read = base::ReadAll(fd->get(), 1 << 20);
    if (read) text = *read;
  }
  if (text.starts_with("Could not chdir to home directory ")) text.erase(0, text.find('\n') + 1);
  return text;
}

// Closing the input gives the remote svnserve end of file, which ends the session in the normal
// way; Wait then collects its status.
int HeldSession::Finish() {
  (void)input_.close();
  return Wait();
}

// Waits without closing the input, for sessions that the other side is expected to end. -1 means
// there was no process, an earlier call already collected it, or the wait failed.
int HeldSession::Wait() {
  if (!process_) return -1;
  base::Result<base::ProcessState> state =
      base::testing::WaitWithin(*process_, "ssh session (" + err_path_ + ")");
  // Cleared even when the wait failed, so the destructor's Finish does not wait a second time.
  process_.reset();
  EXPECT_TRUE(state) << state.error().text() << "\n" << err();
  if (!state) return -1;
  // Follows the shell's convention for a process ended by a signal: SIGKILL, number 9, gives 137.
  return state->exit_code >= 0 ? state->exit_code : 128 + state->signal;
}

}  // namespace torvex::e2e
