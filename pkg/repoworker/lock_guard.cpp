#include "pkg/repoworker/lock_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/command.hpp"
#include "base/context.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::repoworker {

bool validRepo(const std::string& path) {
  struct stat format {};
  struct stat db {};
  return ::stat((path + "/format").c_str(), &format) == 0 && S_ISREG(format.st_mode) &&
         ::stat((path + "/db").c_str(), &db) == 0 && S_ISDIR(db.st_mode);
}

base::Result<std::string> lockGuardDirectory(const std::string& repository) {
  if (repository.empty() || repository.front() != '/' || !validRepo(repository)) {
    return base::Fail(base::Error::New("lock guards require an absolute SVN repository"));
  }
  const std::string hooks = repository + "/hooks";
  for (const std::string& dir : {repository, hooks}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SystemError("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::Error::New("lock guard repository and hooks must be real directories"));
    }
  }
  return hooks;
}

}  // namespace torvex::repoworker

namespace torvex::repoworker {

namespace {

constexpr std::array<std::string_view, 2> kGuardedHooks = {"pre-lock", "pre-unlock"};

base::Error absoluteExecutable(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') {
    return base::Error::New("lock guard executable must be absolute");
  }
  return {};
}

// "missing", "installed" or "foreign" for hooks/<name>.
base::Result<std::string> hookState(const std::string& hooks, std::string_view name,
                                    const std::string& executable) {
  const std::string path = hooks + "/" + std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("missing");
    return base::Fail(base::SystemError("lstat " + path, errno));
  }
  if (!S_ISLNK(st.st_mode)) return std::string("foreign");
  std::string target(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return base::Fail(base::SystemError("readlink " + path, errno));
  target.resize(static_cast<std::size_t>(n));
  return std::string(target == executable ? "installed" : "foreign");
}

}  // namespace

base::Error CheckLockGuardExecutable(const std::string& executable) {
  if (base::Error err = absoluteExecutable(executable)) return err;
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return base::SystemError("stat " + executable, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return base::Error::New("lock guard target must be an executable file");
  }
  const base::Error unsupported =
      base::Error::New("worker does not support the lock guard protocol");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  base::Command cmd;
  cmd.path = executable;
  cmd.args = {"--lock-guard-version"};
  cmd.env = base::CurrentEnvironment();
  cmd.stdout_to = base::Output::Capture(kLockGuardHandshake.size() + 1);
  cmd.own_process_group = true;
  cmd.wait_delay = std::chrono::seconds(1);
  base::Result<base::CommandResult> run = cmd.run(ctx);
  cancel();
  if (!run || run->error() || run->stdout_truncated || run->stdout_data != kLockGuardHandshake) {
    return unsupported;
  }
  return {};
}

base::Result<std::vector<LockGuardStatus>> InspectLockGuards(const std::string& repository,
                                                             const std::string& executable) {
  if (base::Error err = absoluteExecutable(executable)) return base::Fail(err);
  base::Result<std::string> hooks = lockGuardDirectory(repository);
  if (!hooks) return base::Fail(hooks.error());
  std::vector<LockGuardStatus> statuses;
  for (std::string_view name : kGuardedHooks) {
    base::Result<std::string> state = hookState(*hooks, name, executable);
    if (!state) return base::Fail(state.error());
    statuses.push_back(LockGuardStatus{std::string(name), *state});
  }
  return statuses;
}

base::Error linkGuardHook(const std::string& hooks, const std::string& hook,
                          const std::string& executable) {
  base::Result<std::string> state = hookState(hooks, hook, executable);
  if (!state) return state.error();
  if (*state == "installed") return {};
  if (*state == "foreign") {
    return base::Errorf("preserving existing {}: explicit hook integration required", hook);
  }
  const std::string link = hooks + "/" + hook;
  if (::symlink(executable.c_str(), link.c_str()) != 0) {
    return base::SystemError("symlink " + executable + " " + link, errno);
  }
  return {};
}

base::Error InstallLockGuards(const std::string& repository, const std::string& executable) {
  if (base::Error err = CheckLockGuardExecutable(executable)) return err;
  base::Result<std::string> hooks = lockGuardDirectory(repository);
  if (!hooks) return hooks.error();
  return WithFileLock(*hooks + "/" + std::string(kLockGuardLockFile), [&]() -> base::Error {
    base::Result<std::vector<LockGuardStatus>> statuses = InspectLockGuards(repository, executable);
    if (!statuses) return statuses.error();
    for (const LockGuardStatus& status : *statuses) {
      if (status.State == "foreign") {
        return base::Errorf("preserving existing {}: explicit hook integration required",
                            status.Hook);
      }
    }
    for (const LockGuardStatus& status : *statuses) {
      if (base::Error err = linkGuardHook(*hooks, status.Hook, executable)) return err;
    }
    return durable::SyncDirectory(*hooks);
  });
}

}  // namespace torvex::repoworker
