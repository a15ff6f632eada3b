#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "internal/serverinstall/platform/linux.hpp"
#include "internal/serverinstall/platform/tool_run.hpp"
#include "internal/svnurl/svnurl.hpp"

namespace torvex::serverinstall::platform {
namespace {

// Where the first install lays out the server's data; server.json names
// these same paths, but it is written only after the install.
constexpr const char* kServerDataRoot = "/var/torvex";

// Whether `name` is a directory in `parent`, judged without following a
// link: a link or a file where the directory belongs is an error.
base::Result<bool> DirPresent(const base::Fd& parent, const std::string& name,
                              const std::string& path) {
  int fd = -1;
  do {
    fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == ENOENT) return false;
  return base::Fail(base::SystemError("open " + path, errno));
}

// The argument vector that runs `tool` as the state account, with its groups.
std::vector<std::string> AsState(const UserIds& state, const std::string& tool,
                                 std::vector<std::string> args) {
  std::vector<std::string> out = {"--reuid=" + std::to_string(state.uid),
                                  "--regid=" + std::to_string(state.gid), "--init-groups", "--",
                                  tool};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

// An empty directory the state account may read but not write, so that svn
// finds no run-time configuration and writes none, in no one's home.
base::Result<std::string> MakeConfigDir(const std::string& root) {
  base::Result<std::string> dir = base::MakeTempDir(".install-svn-config-", root);
  if (!dir) return dir;
  base::Result<base::Fd> fd = base::OpenFile(*dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  if (::fchmod(fd->get(), 0555) != 0) return base::Fail(base::SystemError("chmod " + *dir, errno));
  return dir;
}

}  // namespace

base::Error layoutServerData(const base::Context& ctx, const LinuxTools& tools,
                             const std::string& root, const UserIds& state) {
  for (const char* name : {"repos", "results"}) {
    const std::string dir = root + "/" + name;
    if (base::Error err = mkdirChown(dir, 0700, state.uid, state.gid)) {
      return base::Wrapf(err, "setup {}: {}", dir);
    }
  }
  base::Result<base::Fd> parent = openDirCreating(root, 0700);
  if (!parent) return base::Wrapf(parent.error(), "setup {}: {}", root);

  const std::string repo = root + "/service-repo";
  base::Result<bool> have_repo = DirPresent(*parent, "service-repo", repo);
  if (!have_repo) return base::Wrapf(have_repo.error(), "setup {}: {}", repo);
  if (!*have_repo) {
    ToolRun run = RunTool(ctx, tools.setpriv,
                          AsState(state, tools.svnadmin, {"create", "--fs-type", "fsfs", "--", repo}));
    if (run.error) return base::Wrapf(run.error, "svnadmin create {0}: {2}: {1}", repo, run.output);
  }

  const std::string wc = root + "/service-wc";
  base::Result<bool> have_wc = DirPresent(*parent, "service-wc", wc);
  if (!have_wc) return base::Wrapf(have_wc.error(), "setup {}: {}", wc);
  if (*have_wc) return {};
  base::Result<std::string> config = MakeConfigDir(root);
  if (!config) return base::Wrapf(config.error(), "setup {}: {}", wc);
  ToolRun run = RunTool(ctx, tools.setpriv,
                        AsState(state, tools.svn,
                                {"checkout", "--non-interactive", "--no-auth-cache", "--config-dir",
                                 *config, "--quiet", "--", svnurl::File(repo), wc}));
  // Empty and root's, so the state account cannot have put anything in it.
  if (::rmdir(config->c_str()) != 0 && !run.error) {
    return base::Wrapf(base::SystemError("rmdir " + *config, errno), "setup {}: {}", wc);
  }
  if (run.error) return base::Wrapf(run.error, "svn checkout {0}: {2}: {1}", wc, run.output);
  return {};
}

base::Error LinuxBackend::ApplyServerData(const std::string& state_owner) {
  base::Result<UserIds> state = lookupUID(state_owner);
  if (!state) return base::Wrapf(state.error(), "lookup {}: {}", state_owner);
  return layoutServerData(ctx_, tools_, kServerDataRoot, *state);
}

}  // namespace torvex::serverinstall::platform
