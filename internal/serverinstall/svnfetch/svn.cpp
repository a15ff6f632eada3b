/*
 * Fetches one repository file into memory, by running svn and capturing its output or through a
 * native client that writes to a temporary file. Cat joins the URL, puts one deadline over the
 * whole fetch and settles the SSH environment before it picks a route. Both routes refuse content
 * above kMaxFileBytes. Failures of the svn route meet in one error variable, so they share one
 * message format.
 */
#include "internal/serverinstall/svnfetch/svn.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"

namespace torvex::serverinstall::svnfetch {
namespace {

// svn's own messages are short; a runaway one is cut, never the file.
constexpr std::size_t kMaxStderrBytes = 1 << 20;
// A descendant left holding the output pipes after svn ended gets this
// long before the run is given up.
constexpr base::Duration kPipeGrace = std::chrono::seconds(5);

}  // namespace

base::Result<std::string> SVN::NativeCat(const base::Context& ctx, const std::string& url) const {
  base::Result<std::string> dir = base::MakeTempDir(kNativeCatPrefix);
  if (!dir) return base::Fail(dir.error());
  // Whatever happens below, the private directory goes.
  struct Remove {
    // Declared before the client and the descriptor, so it is destroyed after them and the
    // directory goes last. The error_code overload reports a failed removal through ec, which is
    // dropped: cleanup does not change the fetch's result.
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{*dir};

  client::Options options;
  options.NativeSVNPath = NativeProgram;
  options.Timeout = Timeout;
  options.SSHIdentityFile = SSHIdentityFile;
  options.SSHKnownHosts = SSHKnownHosts;
  options.SSHPort = SSHPort;
  options.SSHHostName = SSHHostName;
  std::unique_ptr<client::Client> c = client::New(options);
  // Only a client that also implements NativeCat can write to a file. When the cast gives null the
  // fetch fails here; it does not fall back to running svn.
  auto* native = dynamic_cast<client::NativeCat*>(c.get());
  if (native == nullptr) return base::Fail(base::Errorf("native cat is not enabled on this platform"));
  const std::string payload = base::JoinPath(*dir, "payload");
  if (base::Error err = native->CatTo(ctx, url, payload)) return base::Fail(err);
  // O_NOFOLLOW makes the open fail if the payload's own name is a symbolic link.
  base::Result<base::Fd> fd = base::OpenFile(payload, O_RDONLY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  // One byte over the limit is enough to tell a full file from an oversized one: 1073741824 bytes
  // pass, 1073741825 are refused, and nothing beyond that is read.
  base::Result<std::string> content = base::ReadAll(fd->get(), kMaxFileBytes + 1);
  if (!content) return content;
  if (content->size() > kMaxFileBytes) {
    return base::Fail(base::Errorf("native cat {}: file exceeds {} bytes", url, kMaxFileBytes));
  }
  return content;
}

std::string SVN::URL(std::string_view path) const {
  std::string_view base = base::TrimSpace(RepoURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view rel = base::TrimSpace(path);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return std::string(base);
  std::string url(base);
  url += '/';
  url += rel;
  return url;
}

base::Result<std::string> SVN::Cat(const base::Context& parent, std::string_view path) {
  std::string program(base::TrimSpace(Program));
  if (program.empty()) program = "svn";
  // The deadline covers whichever route is taken. Each return below calls cancel() first, and a
  // new one must do the same.
  auto [ctx, cancel] =
      base::WithTimeout(parent, Timeout > base::Duration::zero() ? Timeout : kDefaultTimeout);
  const std::string url = URL(path);

  std::vector<std::string> env = base::CurrentEnvironment();
  if (client::IsSSHURL(url) || !SSHIdentityFile.empty() || !SSHKnownHosts.empty() ||
      !SSHHostName.empty() || SSHPort != 0) {
    base::Result<std::vector<std::string>> pinned =
        client::PinnedSSHEnvironment(env, SSHIdentityFile, SSHKnownHosts, SSHPort, SSHHostName);
    if (!pinned) {
      cancel();
      return base::Fail(pinned.error());
    }
    env = std::move(*pinned);
  }
  // The SSH profile was checked above, so an incomplete one is refused before the native client is
  // created.
  if (!NativeProgram.empty()) {
    base::Result<std::string> got = NativeCat(ctx, url);
    cancel();
    return got;
  }

  base::Command cmd;
  base::Result<std::string> resolved = base::LookPath(program, [] {
    const char* p = std::getenv("PATH");
    return p ? std::string_view(p) : std::string_view();
  }());
  // Lookup, start, exit and size failures all land here. If svn never ran, result stays empty and
  // the message below has no svn text.
  base::Error run_err;
  base::CommandResult result;
  if (!resolved) {
    run_err = resolved.error();
  } else {
    cmd.path = *resolved;
    cmd.argv0 = program;
    // A final "@" ends the URL with an empty peg revision, so svn reads a
    // name holding "@" (logo@2x.png, x@5) as the name it is, at the head.
    cmd.args = {"cat", "--non-interactive", "--no-auth-cache", url + "@"};
    cmd.env = std::move(env);
    cmd.stdout_to = base::Output::Capture(kMaxFileBytes);
    cmd.stderr_to = base::Output::Capture(kMaxStderrBytes);
    // The time limit must also end svn's children, such as an ssh tunnel, not just svn itself.
    cmd.own_process_group = true;
    cmd.wait_delay = kPipeGrace;
    base::Result<base::CommandResult> ran = cmd.run(ctx);
    if (!ran) {
      run_err = ran.error();
    } else {
      result = std::move(*ran);
      run_err = result.error();
      // svn can exit cleanly although the capture was cut, so success alone does not prove the
      // file is whole.
      if (!run_err && result.stdout_truncated) {
        run_err = base::Errorf("output exceeds {} bytes", kMaxFileBytes);
      }
    }
  }
  cancel();
  if (run_err) {
    const std::string_view message = base::TrimSpace(result.stderr_data);
    // The wrapped error is the last argument, {2}, so it prints before svn's own text {1}.
    if (!message.empty()) return base::Fail(base::Wrapf(run_err, "svn cat {0}: {2}: {1}", url, message));
    return base::Fail(base::Wrapf(run_err, "svn cat {}: {}", url));
  }
  return std::move(result.stdout_data);
}

}  // namespace torvex::serverinstall::svnfetch
