/*
 * Carries out the host side of an installation on Linux by running the system's own tools and by
 * setting modes and owners of files and directories directly. New resolves the tools once, and the
 * backend's methods then run them from the stored paths. The accounts and the public group must
 * exist before ApplyStateDirs, ApplyPublicDownloads and GenerateSecrets run, because these look
 * them up by name and fail without them; EnsureUsers creates them. Between calls the methods share
 * only the context and the tool paths, so what has been done is read from the host itself.
 */
#include "internal/serverinstall/platform/linux.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "base/command.hpp"
#include "base/path.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/users.hpp"
#include "internal/serverinstall/platform/tool_run.hpp"

namespace torvex::serverinstall::platform {
namespace {

// Accounts that EnsureUsers gives the uid and gid of the state account. A name left out of this
// list gets a uid and a group of its own instead, and so would not own the state account's files.
bool IsAlias(const std::string& name) {
  return name == "_torvex-onboard" || name == "_torvex-tunnel" || name == "_torvex-client" ||
         name == "_torvex-data" || name == "_torvex-recovery";
}

bool GroupExists(const std::string& name) { return base::LookupGroup(name).has_value(); }

// Uses lstat, so a dangling link counts as present. False means either absent or not readable, and
// only err tells the two apart; it is written on failure alone, so the caller must pass it in
// empty.
bool PathExists(const std::string& path, base::Error* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = base::SystemError("lstat " + path, errno);
  return false;
}

// Mode and owner set through a descriptor opened without following a link.
base::Error ChmodChown(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO, and O_NOFOLLOW makes it fail
  // when the last element is a link. Mode and owner then go to the very object that was opened,
  // even if the name is changed meanwhile.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd.error();
  if (::fchmod(fd->get(), mode) != 0) return base::SystemError("chmod " + path, errno);
  if (::fchown(fd->get(), uid, gid) != 0) return base::SystemError("lchown " + path, errno);
  return {};
}

// Created exclusively, never through a link, owner set on the descriptor.
base::Error CreateOwnedFile(const std::string& path, mode_t mode, uid_t uid, gid_t gid,
                            std::string_view content) {
  // O_EXCL makes an existing name fail with EEXIST, which ApplyStateDirs relies on to recognise a
  // lock file that is already there.
  base::Result<base::Fd> fd =
      base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
  if (!fd) return base::Wrapf(fd.error(), "create {}: {}", path);
  if (base::Error err = base::WriteAll(fd->get(), content)) return err;
  // The umask can take bits away from the mode given to open, so the exact mode is set again here.
  if (::fchmod(fd->get(), mode) != 0) return base::SystemError("chmod " + path, errno);
  if (::fchown(fd->get(), uid, gid) != 0) return base::SystemError("lchown " + path, errno);
  if (::fsync(fd->get()) != 0) return base::SystemError("fsync " + path, errno);
  return fd->close();
}

// The accounts' home, made only when missing; true when made here.
base::Result<bool> MakeHome(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Whatever already has this name keeps its mode and owner, and false tells EnsureUsers not to
    // record it as made here.
    if (errno == EEXIST) return false;
    return base::Fail(base::SystemError("mkdir " + path, errno));
  }
  // The umask may have narrowed the mode given to mkdir, so mode and owner are set explicitly. If
  // that fails the new directory is taken off again, because the caller records a home only on
  // true and would not know of this one.
  if (base::Error err = ChmodChown(path, 0755, 0, 0)) {
    (void)::rmdir(path.c_str());
    return base::Fail(err);
  }
  return true;
}

base::Result<std::uint32_t> ParseID(std::string_view kind, std::uint64_t id,
                                    const std::string& name) {
  // The largest id accepted is 2147483647; 2147483648 gives an error. The limit also keeps out
  // 4294967295, which as a 32-bit id is -1 and tells chown to leave the owner unchanged.
  if (id > 0x7fffffffULL) {
    return base::Fail(base::Errorf("bad {} {} for {}", kind, base::quote(std::to_string(id)), name));
  }
  return static_cast<std::uint32_t>(id);
}

}  // namespace

// The accounts that run services only: they get a nologin shell, and EnsureUsers leaves their
// password field as useradd made it.
bool linuxServiceAccount(const std::string& name) {
  return name == kStateAccount || name == kLinksAccount;
}

base::Result<UserIds> lookupUID(const std::string& name) {
  base::Result<base::UserInfo> user = base::LookupUser(name);
  if (!user) return base::Fail(user.error());
  base::Result<std::uint32_t> uid = ParseID("uid", user->uid, name);
  if (!uid) return base::Fail(uid.error());
  base::Result<std::uint32_t> gid = ParseID("gid", user->gid, name);
  if (!gid) return base::Fail(gid.error());
  return UserIds{*uid, *gid};
}

base::Result<gid_t> lookupGID(const std::string& name) {
  base::Result<base::GroupInfo> group = base::LookupGroup(name);
  if (!group) return base::Fail(group.error());
  base::Result<std::uint32_t> gid = ParseID("gid", group->gid, name);
  if (!gid) return base::Fail(gid.error());
  return *gid;
}

bool userExists(const std::string& name) { return base::LookupUser(name).has_value(); }

std::vector<std::string> linuxUseraddArgs(const std::string& name, const UserIds* alias_of) {
  std::vector<std::string> args = {"--system"};
  // An alias of uid 990 and gid 985 gets "--non-unique --uid 990 --gid 985"; without --non-unique
  // useradd refuses a uid that is taken. Other accounts get a group of their own name.
  if (alias_of != nullptr) {
    args.insert(args.end(), {"--non-unique", "--uid", std::to_string(alias_of->uid), "--gid",
                             std::to_string(alias_of->gid)});
  } else {
    args.emplace_back("--user-group");
  }
  // useradd fails when a group given to --groups does not exist, which is why EnsureUsers makes
  // the public group before the accounts. The account name has to stay the last argument.
  args.insert(args.end(),
              {"--groups", kPublicGroup, "--no-create-home", "--home-dir", "/var/empty", "--shell",
               linuxServiceAccount(name) ? "/usr/sbin/nologin" : "/bin/sh", "--comment",
               "Torvex " + name, name});
  return args;
}

LinuxBackend::LinuxBackend(base::Context ctx, LinuxTools tools)
    : ctx_(std::move(ctx)), tools_(std::move(tools)) {}

// Each addition is recorded as soon as it is made, so a return with an error still lists what the
// caller would have to undo. Accounts, group and home that were there before are not listed.
CreatedUsers LinuxBackend::EnsureUsers(const std::vector<std::string>& names) {
  CreatedUsers created;
  // sshd changes into the home at every session and says so when it is
  // missing.
  base::Result<bool> home = MakeHome(kAccountsHome);
  if (!home) {
    created.error = base::Wrapf(home.error(), "home {}: {}", kAccountsHome);
    return created;
  }
  if (*home) created.home = kAccountsHome;
  if (!GroupExists(kPublicGroup)) {
    // Accounts made below join the group as they are created; those that
    // were already there are listed as its members from the start.
    std::vector<std::string> args = {"--system"};
    std::vector<std::string> existing;
    for (const std::string& name : names) {
      if (userExists(name)) existing.push_back(name);
    }
    if (!existing.empty()) args.insert(args.end(), {"--users", fmt::format("{}", fmt::join(existing, ","))});
    args.emplace_back(kPublicGroup);
    ToolRun run = RunTool(ctx_, tools_.groupadd, std::move(args));
    if (run.error) {
      // Wrapf numbers the wrapped error after the arguments given: {0} is the group, {1} the
      // tool's output and {2} the error, so the message ends with the output.
      created.error = base::Wrapf(run.error, "groupadd {0}: {2}: {1}", kPublicGroup, run.output);
      return created;
    }
    created.groups.emplace_back(kPublicGroup);
  }
  for (const std::string& name : names) {
    if (userExists(name)) continue;
    UserIds state;
    const bool alias = IsAlias(name);
    if (alias) {
      // The state account must exist by now, so it has to come before its aliases in names unless
      // the host already has it.
      base::Result<UserIds> ids = lookupUID(kStateAccount);
      if (!ids) {
        created.error = base::Wrapf(ids.error(), "lookup {}: {}", kStateAccount);
        return created;
      }
      state = *ids;
    }
    ToolRun run = RunTool(ctx_, tools_.useradd, linuxUseraddArgs(name, alias ? &state : nullptr));
    if (run.error) {
      created.error = base::Wrapf(run.error, "useradd {0}: {2}: {1}", name, run.output);
      return created;
    }
    // Recorded before the password step, so that an account whose usermod fails is still reported
    // as created.
    created.names.push_back(name);
    if (!linuxServiceAccount(name)) {
      // useradd leaves the password locked with "!", which sshd can take for a locked account and
      // refuse even with a valid key. "*" matches no password either, but does not mark the
      // account as locked.
      run = RunTool(ctx_, tools_.usermod, {"-p", "*", name});
      if (run.error) {
        created.error = base::Wrapf(run.error, "usermod -p {0}: {2}: {1}", name, run.output);
        return created;
      }
    }
  }
  return created;
}

base::Error LinuxBackend::ApplyStateDirs(const std::string& state_owner) {
  // Both lookups come before the first directory, so a missing account or group leaves the host
  // unchanged.
  base::Result<UserIds> state = lookupUID(state_owner);
  if (!state) return base::Wrapf(state.error(), "lookup {}: {}", state_owner);
  base::Result<gid_t> pub = lookupGID(kPublicGroup);
  if (!pub) return base::Wrapf(pub.error(), "lookup {}: {}", kPublicGroup);
  for (const LinuxStateDir& row : linuxStateDirs(state->uid, *pub)) {
    if (base::Error err = mkdirChown(row.path, row.mode, row.uid, row.gid)) {
      return base::Wrapf(err, "setup {}: {}", row.path);
    }
  }
  // CreateOwnedFile makes no parent directories, so the lock file has to come after the skeleton.
  // One that already exists counts as success and keeps its content, mode and owner.
  base::Error err = CreateOwnedFile(kToolchainLock, 0600, state->uid, 0, "");
  if (err && base::ErrnoOf(err) != EEXIST) return err;
  return {};
}

base::Error LinuxBackend::ApplyPublicDownloads(const std::string& root,
                                              const std::string& state_owner,
                                              const std::string& links_owner,
                                              const std::string& public_group) {
  // The comparison is made on the cleaned path, so "//" and "/srv/.." are refused like "/" itself.
  // Otherwise the steps below would set the mode and owner of the host's root directory.
  if (root.empty() || root.front() != '/' || base::CleanPath(root) == "/") {
    return base::Errorf("install.public_downloads_dir must be an absolute dedicated directory");
  }
  base::Result<UserIds> state = lookupUID(state_owner);
  if (!state) return base::Wrapf(state.error(), "lookup {}: {}", state_owner);
  base::Result<UserIds> links = lookupUID(links_owner);
  if (!links) return base::Wrapf(links.error(), "lookup {}: {}", links_owner);
  base::Result<gid_t> pub = lookupGID(public_group);
  if (!pub) return base::Wrapf(pub.error(), "lookup {}: {}", public_group);
  const std::string dir = base::CleanPath(root);
  // The link service receives uploads in the intake and the reaper, as the
  // state account, claims and removes them through the group.
  const std::string intake = dir + "/intake";
  if (base::Error err = mkdirChown(dir, 0755, 0, 0)) return base::Wrapf(err, "setup {}: {}", dir);
  // Each leaf is open to its one owner only; the group is root's and gets no rights from 0700.
  for (const auto& [leaf, uid] :
       {std::pair{"/authority", state->uid}, std::pair{"/cache", links->uid}}) {
    const std::string sub = dir + leaf;
    if (base::Error err = mkdirChown(sub, 0700, uid, 0)) {
      return base::Wrapf(err, "setup {}: {}", sub);
    }
  }
  if (base::Error err = mkdirChown(intake, 0770, links->uid, *pub)) {
    return base::Wrapf(err, "setup {}: {}", intake);
  }
  return {};
}

base::Error LinuxBackend::GenerateSecrets(const std::string& config_dir) {
  // Called for its effect of making the directory and its missing parents; the steps below work by
  // path.
  if (base::Result<base::Fd> dir = openDirCreating(config_dir, 0700); !dir) return dir.error();
  base::Result<UserIds> state = lookupUID(kStateAccount);
  if (!state) return base::Wrapf(state.error(), "lookup {}: {}", kStateAccount);

  const std::string pepper = config_dir + "/otp.pepper";
  base::Error exists_err;
  if (!PathExists(pepper, &exists_err) && !exists_err) {
    // Run directly and not through RunTool, because standard output is the secret itself and must
    // stay apart from error text. 32 random bytes in base64 are 44 characters and a newline, far
    // below the 4096 captured, and the newline goes into the file too.
    base::Command cmd;
    cmd.path = tools_.openssl;
    cmd.args = {"rand", "-base64", "32"};
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd.stdout_to = base::Output::Capture(4096);
    cmd.stderr_to = base::Output::Capture(kToolOutput);
    base::Result<base::CommandResult> res = cmd.run(ctx_);
    // Brings two failures together: the command could not be run at all, or it ran and reported an
    // error.
    base::Error run_err = res ? res->error() : res.error();
    if (run_err) return base::Wrapf(run_err, "generate otp.pepper: {}");
    if (base::Error err = CreateOwnedFile(pepper, 0600, state->uid, state->gid, res->stdout_data)) {
      return err;
    }
  }

  const std::string key = config_dir + "/worker_ed25519";
  // PathExists does not clear the error, so one left from the pepper would otherwise stop the key
  // from being made.
  exists_err = {};
  if (!PathExists(key, &exists_err) && !exists_err) {
    // ssh-keygen writes both the key and its ".pub" file as the calling user, so both are handed
    // to the state account afterwards. The private key alone decides whether the pair is made.
    ToolRun run = RunTool(ctx_, tools_.ssh_keygen,
                          {"-q", "-t", "ed25519", "-N", "", "-C", "torvex-worker-v1", "-f", key});
    if (run.error) return base::Wrapf(run.error, "generate worker key: {1}: {0}", run.output);
    if (base::Error err = ChmodChown(key, 0600, state->uid, state->gid)) return err;
    if (base::Error err = ChmodChown(key + ".pub", 0644, state->uid, state->gid)) return err;
  }
  return {};
}

base::Result<std::string> LinuxBackend::EnsureSSHDInclude(const std::string& fragment_dir,
                                                          const std::string& sshd_config) {
  return ensureSSHDInclude(sshd_config, "Include " + fragment_dir + "/*.conf");
}

LinuxBackend::Unit LinuxBackend::linuxSSHDUnit() const {
  // The SSH service is named "ssh" on some distributions and "sshd" on others. The first name
  // systemd knows is taken, even when it is not active.
  for (const char* candidate : {"ssh", "sshd"}) {
    if (RunTool(ctx_, tools_.systemctl, {"cat", std::string(candidate) + ".service"}).error) {
      continue;
    }
    ToolRun active = RunTool(ctx_, tools_.systemctl, {"is-active", "--quiet", candidate});
    return {candidate, !active.error};
  }
  return {};
}

base::Error LinuxBackend::ReloadSSHD() {
  // The configuration is tested first, so that a broken one ends here with sshd's own message and
  // the running daemon keeps the settings it has.
  ToolRun test = RunTool(ctx_, tools_.sshd, {"-t"});
  if (test.error) return base::Wrapf(test.error, "sshd -t: {1}: {0}", test.output);
  Unit unit = linuxSSHDUnit();
  // With no unit, or one that is not running, there is nothing to reload: the daemon reads its
  // configuration when it starts.
  if (unit.name.empty() || !unit.active) return {};
  ToolRun reload = RunTool(ctx_, tools_.systemctl, {"reload", unit.name});
  if (reload.error) {
    return base::Wrapf(reload.error, "systemctl reload {0}: {2}: {1}", unit.name, reload.output);
  }
  return {};
}

base::Error LinuxBackend::RemoveUser(const std::string& name) {
  // An account that is already gone counts as removed, so an interrupted removal can be repeated.
  if (!userExists(name)) return {};
  // The shared home and the mail spool are no account's own: never removed
  // with one.
  ToolRun run = RunTool(ctx_, tools_.userdel, {name});
  if (run.error) return base::Wrapf(run.error, "userdel {0}: {2}: {1}", name, run.output);
  return {};
}

base::Error LinuxBackend::RemoveGroup(const std::string& name) {
  if (!base::LookupGroup(name)) return {};
  ToolRun run = RunTool(ctx_, tools_.groupdel, {name});
  if (run.error) return base::Wrapf(run.error, "groupdel {0}: {2}: {1}", name, run.output);
  return {};
}

base::Result<bool> LinuxBackend::RemoveHome(const std::string& path) {
  // rmdir itself refuses a directory with entries, so no separate check for emptiness is needed
  // that could be out of date by the time of removal. A path that is already gone also gives true.
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  // A directory in use can be reported as ENOTEMPTY or EEXIST, and ENOTDIR means something else
  // has the name; each is left in place.
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return false;
  return base::Fail(base::SystemError("rmdir " + path, errno));
}

// Login classes belong to the BSD systems, so on Linux both calls succeed without doing anything.
base::Error LinuxBackend::RegisterLoginConf(const std::string&) { return {}; }
base::Error LinuxBackend::RemoveLoginConf(const std::string&) { return {}; }

base::Result<std::unique_ptr<Backend>> New(const base::Context& ctx, const std::string& path_env) {
  LinuxTools tools;
  const std::pair<const char*, std::string*> wanted[] = {
      {"useradd", &tools.useradd}, {"usermod", &tools.usermod},     {"userdel", &tools.userdel},
      {"groupadd", &tools.groupadd}, {"groupdel", &tools.groupdel}, {"sshd", &tools.sshd},         {"systemctl", &tools.systemctl},
      {"openssl", &tools.openssl}, {"ssh-keygen", &tools.ssh_keygen},
      {"setpriv", &tools.setpriv}, {"svnadmin", &tools.svnadmin}, {"svn", &tools.svn}};
  // All the tools must be found before a backend is returned, so a missing one shows up here and
  // not halfway through an installation.
  for (const auto& [name, slot] : wanted) {
    base::Result<std::string> found = base::LookPath(name, path_env);
    if (!found) return base::Fail(base::Wrapf(found.error(), "resolve {}: {}", base::quote(name)));
    *slot = *found;
  }
  return std::make_unique<LinuxBackend>(ctx, std::move(tools));
}

}  // namespace torvex::serverinstall::platform
