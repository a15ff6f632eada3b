/*
 * Holds both sides of a session child's start: the starters build the argument list and launch the
 * client entry, and the role functions run in the launched process, check those arguments again
 * and turn it into the serving program. The argument order is a contract between the two sides, so
 * a change to one needs the same change to the other. Steps within a role are ordered as well:
 * arguments, gate, process group, sandbox, exec. Until the nonce has arrived, a role changes no
 * group, directory or sandbox and prints nothing.
 */
#include "internal/servertool/client_session_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/client_session.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

std::function<base::Error(std::string_view, std::string_view)> sandboxPledgeForExec =
    obsandbox::PledgeForExec;

namespace {

constexpr std::size_t kNonceLength = 64;
constexpr std::string_view kChildRuntimePromises = "stdio proc exec";
// The runtime promises bind this process up to the exec; this set is handed over for the program
// that replaces it.
constexpr std::string_view kSVNChildExecPromises =
    "stdio rpath wpath cpath fattr flock proc prot_exec unveil exec";
constexpr std::string_view kVadirChildExecPromises =
    "stdio rpath wpath cpath fattr flock proc exec prot_exec unveil";

// Neither text reaches the error output: a role that gets one of them returns 69 without a line.
const base::Error errGateClosed = base::Error::New("session gate closed before the nonce");
const base::Error errGateNonce = base::Error::New("session gate nonce does not match");

// Hands `status` back so that a role can report and return in one statement; a failed write of the
// line leaves the status as it is.
int fail(int err, std::string_view label, const base::Error& cause, int status) {
  (void)base::WriteAll(err, talk::DiagnosticLine(label, cause));
  return status;
}

// Looks at the text only: "/srv" passes, while "srv" and an empty path fail. Line breaks are
// refused because the path becomes part of one-line failure texts such as "chdir <root>".
bool trustedPath(std::string_view path) {
  return path.starts_with('/') && path.find_first_of("\r\n") == std::string_view::npos;
}

// Supplies argv[0] for the served program: "/usr/bin/svnserve" gives "svnserve", and a path
// without a slash is returned whole.
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// execve with exactly these arguments and environment; returns only on
// failure. The entry ignores SIGPIPE and an ignored signal survives exec, so
// the served program gets the default back.
base::Error exec(const std::string& path, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
  // The pointers borrow from `argv` and `env`, which outlive the call; execve needs both arrays to
  // end in a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(path.c_str(), args.data(), envp.data());
  // Saved first, since the next call may overwrite errno. SIGPIPE is then ignored again, so that a
  // diagnostic written to a closed error output fails with EPIPE instead of killing the process
  // before it can return its status.
  const int errnum = errno;
  ::signal(SIGPIPE, SIG_IGN);
  return base::SystemError("exec " + path, errnum);
}

base::Result<base::Process> startChild(std::vector<std::string> args, int gate_read, int child_in,
                                       int child_out, const serverconfig::Config& config,
                                       int child_err) {
  base::Command cmd;
  cmd.path = config.Activation.ClientEntryPath;
  cmd.args = std::move(args);
  cmd.stdin_from = base::Input::FromFd(child_in);
  cmd.stdout_to = base::Output::ToFd(child_out);
  cmd.stderr_to = base::Output::ToFd(child_err);
  // The gate must arrive under exactly this number, because passSessionGate reads it there by
  // default.
  cmd.extra_fds = {base::FdMapping{kSessionGateFd, gate_read}};
  cmd.own_process_group = true;
  return cmd.start(base::Background());
}

}  // namespace

SessionChildStarter startSessionChild =
    [](const std::string& client_id, const std::string& child_root, const std::string& nonce,
       int gate_read, int child_in, int child_out, const serverconfig::Config& config,
       int child_err) {
      std::vector<std::string> args = {std::string(kSessionChildRole),
                                       config.Activation.SVNServeBinary, child_root, client_id,
                                       nonce};
      // Decided once, when the child is started: a write gate or fence that changes later does not
      // alter the argument of a running session.
      if (sessionReadOnly(config.Activation.Root)) args.emplace_back("read-only");
      return startChild(std::move(args), gate_read, child_in, child_out, config, child_err);
    };

// The child root is ignored here; the worker gets the configuration path in its place.
SessionChildStarter startVadirSessionChild =
    [](const std::string& client_id, const std::string&, const std::string& nonce, int gate_read,
       int child_in, int child_out, const serverconfig::Config& config, int child_err) {
      return startChild({std::string(kVadirSessionChildRole), std::string(kInstalledWorkerPath),
                         config.Path, client_id, nonce},
                        gate_read, child_in, child_out, config, child_err);
    };

base::Error passSessionGate(std::string_view nonce, int gate_fd) {
  base::Fd gate(gate_fd);
  if (nonce.size() != kNonceLength) return errGateNonce;
  // Decoding only proves that the nonce is hexadecimal; the comparison below works on the
  // characters themselves.
  base::Result<std::string> decoded = base::HexDecode(nonce);
  if (!decoded || decoded->size() != kNonceLength / 2) return errGateNonce;
  std::string got(kNonceLength, '\0');
  std::size_t have = 0;
  // A pipe may deliver the nonce in pieces, so reading goes on until all 64 bytes are there. An
  // end of file before that means the gate was closed without a release.
  while (have < kNonceLength) {
    const ssize_t n = ::read(gate.get(), got.data() + have, kNonceLength - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError("read session gate", errno);
    if (n == 0) return errGateClosed;
    have += static_cast<std::size_t>(n);
  }
  // Differences are gathered over all positions instead of stopping at the first, so the time
  // taken does not tell how many leading characters matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kNonceLength; ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ nonce[i]);
  }
  return diff == 0 ? base::Error() : errGateNonce;
}

std::vector<std::string> svnserveEnvironment() { return {"LC_CTYPE=C.UTF-8"}; }

int RunClientSessionChild(const std::vector<std::string>& args, int err) {
  // A fifth argument other than "read-only" is a usage error, not a writable session.
  const bool read_only = args.size() == 5 && args[4] == "read-only";
  if (args.size() != 4 && !read_only) return base::kExitUsage;
  const std::string& svnserve = args[0];
  const std::string& root = args[1];
  const std::string& client_id = args[2];
  if (!trustedPath(svnserve) || !trustedPath(root)) return base::kExitUsage;
  if (!base::IsCanonicalUuid(client_id)) return base::kExitUsage;
  if (passSessionGate(args[3])) return base::kExitUnavailable;
  if (::setpgid(0, 0) != 0) {
    return fail(err, "torvex-client-entry child process group", base::SystemError("setpgid", errno),
                base::kExitSoftware);
  }
  // Has to come before the sandbox, whose runtime promises lack the rpath that chdir needs.
  if (::chdir(root.c_str()) != 0) {
    return fail(err, "torvex-client-entry child directory",
                base::SystemError("chdir " + root, errno), base::kExitSoftware);
  }
  if (base::Error sandbox = sandboxPledgeForExec(kChildRuntimePromises, kSVNChildExecPromises)) {
    return fail(err, "torvex-client-entry child sandbox", sandbox, base::kExitSoftware);
  }
  std::vector<std::string> argv = {baseName(svnserve), "-t", "--tunnel-user", client_id, "-r",
                                   root};
  // Makes svnserve refuse writes whatever the repository's own configuration allows.
  if (read_only) argv.emplace_back("-R");
  return fail(err, "torvex-client-entry child exec", exec(svnserve, argv, svnserveEnvironment()),
              base::kExitSoftware);
}

int RunClientVadirSessionChild(const std::vector<std::string>& args, int err) {
  if (args.size() != 4) return base::kExitUsage;
  const std::string& worker = args[0];
  const std::string& config_path = args[1];
  const std::string& client_id = args[2];
  if (!trustedPath(worker) || !trustedPath(config_path)) return base::kExitUsage;
  if (!base::IsCanonicalUuid(client_id)) return base::kExitUsage;
  if (passSessionGate(args[3])) return base::kExitUnavailable;
  // EPERM is returned to a session leader, which already leads a group of its own, so the role can
  // go on.
  if (::setpgid(0, 0) != 0 && errno != EPERM) {
    return fail(err, "torvex-client-entry Vadir child process group",
                base::SystemError("setpgid", errno), base::kExitSoftware);
  }
  if (base::Error sandbox = sandboxPledgeForExec(kChildRuntimePromises, kVadirChildExecPromises)) {
    return fail(err, "torvex-client-entry Vadir child sandbox", sandbox, base::kExitSoftware);
  }
  return fail(err, "torvex-client-entry Vadir child exec",
              exec(worker, {baseName(worker), "vadir-v1", "-config", config_path, client_id}, {}),
              base::kExitSoftware);
}

}  // namespace torvex::servertool
