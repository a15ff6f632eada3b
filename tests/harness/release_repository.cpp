/*
 * Builds a Subversion repository by running the real command line tools, and serves it from
 * loopback daemons. Create lays out the directories, Commit and Sign stage their input as numbered
 * files beside them and hand those to svnmucc and signify-openbsd, and StartSvnserve and StartSshd
 * take the repository's root and give back an owned daemon. One-shot tools run through Tool and
 * daemons through StartListening, so a daemon is handed out only after its port has accepted a
 * connection. Failures come back as base errors, not as test assertions.
 */
#include "tests/harness/release_repository.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/path.hpp"

namespace torvex::e2e {
namespace {

// The fchmod sets `mode` exactly, because the mode given to open is reduced by the umask and
// ignored when the file already exists. The result of close is returned too, so an error reported
// that late still reaches the caller.
base::Error WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  if (base::Error err = base::WriteAll(fd->get(), content)) return err;
  if (::fchmod(fd->get(), mode) != 0) return base::SystemError("chmod " + path, errno);
  return fd->close();
}

bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// Starts `cmd` and waits until something accepts on `port`.
base::Result<std::unique_ptr<Daemon>> StartListening(base::Command cmd, int port) {
  cmd.own_process_group = true;
  base::Result<base::Process> proc = cmd.start(base::Background());
  if (!proc) return base::Fail(proc.error());
  // From here the Daemon owns the process, so running out of tries below destroys it and kills the
  // child. 1000 tries with 10 ms sleeps bound the wait at a little over 10 s.
  auto daemon = std::make_unique<Daemon>(std::move(*proc), port);
  // Start-up takes milliseconds; the bound only keeps a broken daemon from
  // hanging the run.
  for (int i = 0; i < 1000; ++i) {
    if (Accepts(port)) return daemon;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Fail(base::Errorf("{} does not listen on port {}", cmd.path, port));
}

}  // namespace

base::Result<std::string> Tool(const std::string& tool, const std::vector<std::string>& args,
                               const std::string& input) {
  base::Command cmd;
  cmd.path = tool.starts_with("/") ? tool : "/usr/bin/" + tool;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C.UTF-8", "HOME=/nonexistent"};
  cmd.stdin_from = input.empty() ? base::Input::Null() : base::Input::Bytes(input);
  cmd.stdout_to = base::Output::Capture(std::size_t{1} << 30);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  cmd.own_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::testing::kChildBound);
  base::Result<base::CommandResult> r = cmd.run(ctx);
  if (!r) return base::Fail(r.error());
  // There are two layers of failure: r has no value when run itself fails, while a result can
  // still carry an error of its own. The second kind is reported with the first argument and the
  // captured standard error.
  if (base::Error err = r->error()) return base::Fail(base::Wrapf(err, "{} {}: {}: {}", tool, args.empty() ? "" : args[0], r->stderr_data));
  return std::move(r->stdout_data);
}

base::Result<int> FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::SystemError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed addr asks for port 0, which makes the kernel pick an unused port; getsockname then
  // reads back which one it chose.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the value is saved first.
    const int e = errno;
    ::close(s);
    return base::Fail(base::SystemError("bind", e));
  }
  ::close(s);
  return static_cast<int>(ntohs(addr.sin_port));
}

base::Result<std::unique_ptr<TempTree>> TempTree::Make(const std::string& prefix) {
  // A constructor cannot return an error, so the object keeps it, and it is checked here before a
  // caller gets the tree.
  std::unique_ptr<TempTree> tree(new TempTree(prefix));
  if (tree->error()) return base::Fail(tree->error());
  return tree;
}

base::Result<std::unique_ptr<ReleaseRepository>> ReleaseRepository::Create(const std::string& dir) {
  const std::string root = dir + "/root";
  // mkdir fails on an existing directory, so a second Create on the same `dir` is an error.
  if (::mkdir(root.c_str(), 0755) != 0) return base::Fail(base::SystemError("mkdir " + root, errno));
  if (auto r = Tool("svnadmin", {"create", "--", root + "/release"}); !r) return base::Fail(r.error());
  // svnadmin create makes conf/ and a default svnserve.conf, so this replacement has to come after
  // it.
  if (base::Error err = WriteFile(root + "/release/conf/svnserve.conf",
                                  "[general]\nanon-access = read\nauth-access = read\n")) {
    return base::Fail(err);
  }
  return std::unique_ptr<ReleaseRepository>(new ReleaseRepository(dir, root));
}

base::Error ReleaseRepository::Commit(const std::map<std::string, std::string>& files) {
  // With -U the paths in the actions below are relative to the repository URL. All actions go into
  // one svnmucc call, which makes them a single revision.
  std::vector<std::string> args = {"-m", "publish", "-U", file_url()};
  std::set<std::string> wanted;
  for (const auto& [path, content] : files) {
    // A file a/b/c.txt contributes a/b and then a; the walk ends at the top, "." or "/".
    for (std::string d = base::DirPath(path); d != "." && d != "/"; d = base::DirPath(d)) wanted.insert(d);
  }
  // std::set orders a parent before its children.
  for (const std::string& d : wanted) {
    // dirs_ carries over from one commit to the next, because svnmucc's mkdir fails on a path that
    // already exists.
    if (dirs_.insert(d).second) args.insert(args.end(), {"mkdir", d});
  }
  for (const auto& [path, content] : files) {
    // serial_ goes up for each staged file and is shared with Sign, so one object does not reuse a
    // name.
    const std::string local = dir_ + "/put-" + std::to_string(++serial_);
    if (base::Error err = WriteFile(local, content)) return err;
    args.insert(args.end(), {"put", local, path});
  }
  base::Result<std::string> out = Tool("svnmucc", args);
  return out ? base::Error() : out.error();
}

base::Result<SignifyKeyFiles> ReleaseRepository::MakeKey(const std::string& name) {
  SignifyKeyFiles key{dir_ + "/" + name + ".pub", dir_ + "/" + name + ".sec"};
  // -n makes the key without a passphrase, so neither this call nor a later Sign has to answer a
  // prompt.
  base::Result<std::string> out =
      Tool("signify-openbsd", {"-G", "-n", "-p", key.public_key, "-s", key.secret_key});
  if (!out) return base::Fail(out.error());
  return key;
}

base::Result<std::string> ReleaseRepository::Sign(const SignifyKeyFiles& key, const std::string& content) {
  const std::string message = dir_ + "/sign-" + std::to_string(++serial_);
  if (base::Error err = WriteFile(message, content)) return base::Fail(err);
  base::Result<std::string> out =
      Tool("signify-openbsd", {"-S", "-s", key.secret_key, "-m", message, "-x", message + ".sig"});
  if (!out) return base::Fail(out.error());
  base::Result<std::string> sig = base::ReadRecordFile(message + ".sig", 4096, {.allowed_group_other_bits = 077});
  if (!sig) return base::Fail(sig.error());
  return sig;
}

// SIGKILL cannot be caught or ignored, so the daemon gets no chance to refuse; the wait then reaps
// it, leaving no zombie.
Daemon::~Daemon() {
  (void)process_.signal(SIGKILL);
  (void)process_.wait();
}

base::Result<std::unique_ptr<Daemon>> StartSvnserve(const std::string& root) {
  base::Result<int> port = FreePort();
  if (!port) return base::Fail(port.error());
  base::Command cmd;
  cmd.path = "/usr/bin/svnserve";
  // --foreground keeps svnserve as the very child that Daemon owns. With ReleaseRepository's
  // root() as `root`, the repository is found at /release on this server.
  cmd.args = {"-d", "--foreground", "--listen-host", "127.0.0.1", "--listen-port",
              std::to_string(*port), "-r", root};
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  return StartListening(std::move(cmd), *port);
}

base::Result<SshdSetup> StartSshd(const std::string& dir, const std::string& root,
                                  const std::string& client_public_key) {
  ::mkdir("/run/sshd", 0755);
  const std::string host_key = dir + "/ssh_host_ed25519_key";
  if (auto r = Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", host_key}); !r) {
    return base::Fail(r.error());
  }
  base::Result<std::string> host_pub = base::ReadRecordFile(host_key + ".pub", 4096, {.allowed_group_other_bits = 077});
  if (!host_pub) return base::Fail(host_pub.error());
  std::string host_line = *host_pub;
  while (!host_line.empty() && (host_line.back() == '\n' || host_line.back() == ' ')) host_line.pop_back();
  // Keeps the key type and the key and drops a comment: the second search starts after the first
  // space, so "ssh-ed25519 AAAA note" is cut before " note". Without a second space find gives
  // npos and the line stays whole.
  host_line = host_line.substr(0, host_line.find(' ', host_line.find(' ') + 1));

  const std::string keys = dir + "/authorized_keys";
  // sshd runs this command whatever the client asks for, and `restrict` turns off forwarding and
  // terminal allocation.
  if (base::Error err = WriteFile(keys, "command=\"/usr/bin/svnserve -t -r " + root + "\",restrict " +
                                            client_public_key + "\n", 0600)) {
    return base::Fail(err);
  }
  base::Result<int> port = FreePort();
  if (!port) return base::Fail(port.error());
  const std::string config = dir + "/sshd_config";
  // StrictModes no keeps sshd from refusing authorized_keys over the owner or mode of the
  // directories above it.
  if (base::Error err = WriteFile(
          config, "ListenAddress 127.0.0.1\nPort " + std::to_string(*port) + "\nHostKey " + host_key +
                      "\nPidFile " + dir + "/sshd.pid\nAuthorizedKeysFile " + keys +
                      "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                      "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                      "LogLevel ERROR\n")) {
    return base::Fail(err);
  }
  base::Command cmd;
  cmd.path = "/usr/sbin/sshd";
  cmd.args = {"-D", "-e", "-f", config};
  cmd.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  base::Result<std::unique_ptr<Daemon>> daemon = StartListening(std::move(cmd), *port);
  if (!daemon) return base::Fail(daemon.error());
  return SshdSetup{std::move(*daemon), host_line};
}

}  // namespace torvex::e2e
