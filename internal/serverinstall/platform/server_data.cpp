#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "internal/serverinstall/platform/linux.hpp"
#include "internal/serverinstall/platform/tool_run.hpp"
#include "internal/svnurl/svnurl.hpp"

namespace torvex::serverinstall::platform {
namespace {

// Whether `name` is a directory in `parent`, judged without following a
// link: a link or a file where the directory belongs is an error, named
// as a setup failure of `path`.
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
  return base::Fail(base::Wrapf(base::SystemError("open " + path, errno), "setup {}: {}", path));
}

// The setpriv arguments that run `argv` as the state account, with its
// groups.
std::vector<std::string> AsState(const UserIds& state, std::vector<std::string> argv) {
  std::vector<std::string> out = {"--reuid=" + std::to_string(state.uid),
                                  "--regid=" + std::to_string(state.gid), "--init-groups", "--"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

// A fresh directory in `root`, its mode and owner set through a descriptor
// opened without following a link: the state account owns `root` and may
// have replaced the name meanwhile.
base::Result<std::string> MakeTempDirOwned(const std::string& root, const std::string& prefix,
                                           mode_t mode, uid_t uid, gid_t gid) {
  base::Result<std::string> dir = base::MakeTempDir(prefix, root);
  if (!dir) return dir;
  base::Result<base::Fd> fd = base::OpenFile(*dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  if (::fchmod(fd->get(), mode) != 0) return base::Fail(base::SystemError("chmod " + *dir, errno));
  if (::fchown(fd->get(), uid, gid) != 0) return base::Fail(base::SystemError("lchown " + *dir, errno));
  return dir;
}

// Has the state account make `name` in a fresh directory beside it and
// moves that into place only once the tool succeeded, so that an
// interrupted run leaves nothing a later run would take for finished. The
// error names what the tool said; what a failed attempt left is kept to be
// looked at.
base::Error MakeInPlace(const base::Context& ctx, const LinuxTools& tools, const base::Fd& parent,
                        const std::string& root, const std::string& name, const UserIds& state,
                        const std::function<std::vector<std::string>(const std::string&)>& tool_args,
                        std::string_view what) {
  const std::string path = root + "/" + name;
  base::Result<std::string> made =
      MakeTempDirOwned(root, "." + name + ".new-", 0700, state.uid, state.gid);
  if (!made) return base::Wrapf(made.error(), "setup {}: {}", path);
  const std::string made_name = made->substr(root.size() + 1);
  ToolRun run = RunTool(ctx, tools.setpriv, AsState(state, tool_args(*made)));
  if (run.error) {
    // Gone only when the tool left it empty.
    (void)::unlinkat(parent.get(), made_name.c_str(), AT_REMOVEDIR);
    return base::Wrapf(run.error, "{0} {1}: {3}: {2}", what, path, run.output);
  }
  if (::renameat2(parent.get(), made_name.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Wrapf(base::SystemError("rename " + *made + " " + path, errno), "setup {}: {}", path);
  }
  if (::fsync(parent.get()) != 0) {
    return base::Wrapf(base::SystemError("fsync " + root, errno), "setup {}: {}", path);
  }
  return {};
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
  if (!have_repo) return have_repo.error();
  if (!*have_repo) {
    base::Error err = MakeInPlace(
        ctx, tools, *parent, root, "service-repo", state,
        [&](const std::string& dir) {
          return std::vector<std::string>{tools.svnadmin, "create", "--fs-type", "fsfs", "--", dir};
        },
        "svnadmin create");
    if (err) return err;
  }

  const std::string wc = root + "/service-wc";
  base::Result<bool> have_wc = DirPresent(*parent, "service-wc", wc);
  if (!have_wc) return have_wc.error();
  if (*have_wc) return {};
  // An empty directory the state account may read but not write, so that
  // svn finds no run-time configuration and writes none, in no one's home.
  base::Result<std::string> config = MakeTempDirOwned(root, ".install-svn-config-", 0555, 0, 0);
  if (!config) return base::Wrapf(config.error(), "setup {}: {}", wc);
  base::Error err = MakeInPlace(
      ctx, tools, *parent, root, "service-wc", state,
      [&](const std::string& dir) {
        return std::vector<std::string>{tools.svn,         "checkout",     "--non-interactive",
                                        "--no-auth-cache", "--config-dir", *config,
                                        "--quiet",         "--",           svnurl::File(repo),
                                        dir};
      },
      "svn checkout");
  // Root's and empty: nothing of the state account's is removed with it.
  if (::rmdir(config->c_str()) != 0 && !err) {
    return base::Wrapf(base::SystemError("rmdir " + *config, errno), "setup {}: {}", wc);
  }
  return err;
}

base::Error LinuxBackend::ApplyServerData(const std::string& state_owner) {
  base::Result<UserIds> state = lookupUID(state_owner);
  if (!state) return base::Wrapf(state.error(), "lookup {}: {}", state_owner);
  return layoutServerData(ctx_, tools_, kServerDataRoot, *state);
}

}  // namespace torvex::serverinstall::platform
