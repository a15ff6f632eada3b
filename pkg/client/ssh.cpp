/*
 * Builds the SSH command line and the environment that carries it to Subversion in SVN_SSH.
 * PinnedSSHEnvironment ties the parts together: buildSSHCommand checks the settings and returns an
 * empty string for invalid ones, which becomes ErrSSHProfile, and svnProcessEnvironment adds a
 * valid command to the inherited entries. The tunnel program is state shared by the process, read
 * each time a command is built, so changing it affects later commands only.
 */
#include "pkg/client/ssh.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/command.hpp"
#include "base/strings.hpp"

namespace torvex::client {

const base::Error ErrSSHProfile =
    base::Error::New("SVN SSH transport requires a valid identity and pinned known_hosts profile");

namespace {

std::shared_mutex sshTunnelMu;
std::string sshTunnelProgram;  // guarded by sshTunnelMu

// The path is joined into the command without quotes, so a blank in it would split it into two
// arguments.
bool ValidKeyPath(std::string_view path) {
  return !path.empty() && path.front() == '/' &&
         path.find_first_of(std::string_view(" \t\r\n")) == std::string_view::npos;
}

// The host of a "host:port" or "[host]:port" text, when it is one; the
// rules of the usual host-and-port splitting.
std::optional<std::string_view> SplitHost(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  // Reading front() is allowed here because a colon was found, so the text is not empty.
  if (text.front() == '[') {
    const std::size_t end = text.find(']');
    // The closing bracket must stand right before the last colon: in "[2001:db8::1]:2222" they are
    // at 12 and 13. "[::1]" has no port and fails here, so the caller falls back to the whole
    // text.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, colon);
    // Another colon before the last one means a bare IPv6 address such as "2001:db8::1", whose
    // last group must not be taken for a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k step over the one bracket pair already accepted, so further brackets make the split
  // fail.
  if (text.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (text.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

std::string_view TrimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string currentSSHTunnelProgram() {
  std::shared_lock lock(sshTunnelMu);
  return sshTunnelProgram;
}

void SetSSHTunnelProgram(std::string program) {
  std::unique_lock lock(sshTunnelMu);
  sshTunnelProgram = std::move(program);
}

std::string buildSSHCommand(std::string_view identity_file, std::string_view known_hosts,
                            int port, std::string_view host_text) {
  if (!ValidKeyPath(identity_file) || !ValidKeyPath(known_hosts)) return "";
  if (port < 0 || port > 65535) return "";
  std::string host;
  if (const std::string_view trimmed = base::TrimSpace(host_text); !trimmed.empty()) {
    const std::string_view name = TrimBrackets(SplitHost(trimmed).value_or(trimmed));
    // The length 5 keeps the NUL in the set; without it the literal would end there. "[]" is
    // trimmed to an empty name and refused, while a host text that is blank from the start means
    // no host.
    if (name.empty() || name.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
      return "";
    }
    host = std::string(name);
  }
  std::string alias = host;
  if (!host.empty() && port != 0 && port != 22) alias = fmt::format("[{}]:{}", host, port);

  std::vector<std::string> args;
  const std::string tunnel = currentSSHTunnelProgram();
  if (tunnel.empty()) {
    // Naming /dev/null as the configuration keeps the user's and the system's ssh settings from
    // altering the options below. The two ServerAlive values end a silent connection after about
    // 15 * 3 = 45 seconds.
    args = {"ssh",
            "-F",
            "/dev/null",
            "-T",
            "-o",
            "BatchMode=yes",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "PasswordAuthentication=no",
            "-o",
            "KbdInteractiveAuthentication=no",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + std::string(known_hosts),
            "-o",
            "HostKeyAlgorithms=ssh-ed25519",
            "-i",
            std::string(identity_file),
            "-o",
            "ServerAliveInterval=15",
            "-o",
            "ServerAliveCountMax=3"};
    if (port > 0) args.insert(args.end(), {"-p", std::to_string(port)});
    if (!host.empty()) {
      // HostName replaces the address ssh would take from the URL's host, so the alias is needed
      // to say which known_hosts entry counts.
      args.insert(args.end(), {"-o", "HostName=" + host, "-o", "HostKeyAlias=" + alias});
    }
  } else {
    // The program path is quoted because, unlike the key paths, it is not checked for blanks.
    args = {"\"" + tunnel + "\"", "ssh-exec", "-i", std::string(identity_file), "-known-hosts",
            std::string(known_hosts), "-alive", "15", "-alive-max", "3"};
    if (port > 0) args.insert(args.end(), {"-p", std::to_string(port)});
    if (!host.empty()) args.insert(args.end(), {"-host-name", host, "-host-key-alias", alias});
  }
  return fmt::format("{}", fmt::join(args, " "));
}

std::vector<std::string> svnProcessEnvironment(const std::vector<std::string>& inherited,
                                               std::string_view ssh_command) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + 2);
  for (const std::string& entry : inherited) {
    // The inherited entry is removed first so that the child gets one LC_ALL. LC_ALL outranks LANG
    // and the other LC_ variables, which can therefore stay.
    if (base::EnvironmentEntryIs(entry, "LC_ALL")) continue;
    // Without an SSH command the inherited SVN_SSH is kept and goes on to the child.
    if (!ssh_command.empty() && base::EnvironmentEntryIs(entry, "SVN_SSH")) continue;
    env.push_back(entry);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  if (!ssh_command.empty()) env.push_back("SVN_SSH=" + std::string(ssh_command));
  return env;
}

base::Result<std::vector<std::string>> PinnedSSHEnvironment(
    const std::vector<std::string>& inherited, std::string_view identity_file,
    std::string_view known_hosts, int port, std::string_view host) {
  const std::string command = buildSSHCommand(identity_file, known_hosts, port, host);
  if (command.empty()) return base::Fail(ErrSSHProfile);
  return svnProcessEnvironment(inherited, command);
}

bool IsSSHURL(std::string_view url) {
  constexpr std::string_view kScheme = "svn+ssh://";
  return url.size() >= kScheme.size() && base::ToLowerASCII(url.substr(0, kScheme.size())) == kScheme;
}

// Works on the lower-cased text, so the patterns here must be lower case too. The first one leaves
// the parenthesis open to match lists such as "(publickey,password)" as well.
bool IsIdentityRefused(const base::Error& err) {
  if (!err) return false;
  const std::string text = base::ToLowerASCII(err.text());
  return text.find("permission denied (publickey") != std::string::npos ||
         text.find("proof does not match one live staged or active client") != std::string::npos;
}

}  // namespace torvex::client
