/*
 * Prepares the host around the installed files: accounts, state and download directories, server
 * data, secrets, then the sshd and login.conf hooks the manifest calls for. runSystemTasks takes
 * these steps through Platform in a fixed order and stops at the first error. Its results go two
 * ways: a SystemState returned on success, and a FirstInstallMade filled along the way, which
 * still tells the caller what was created when a later step fails. The account list used for
 * creation also feeds the check for system account names.
 */
#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// The accounts a first installation needs, in creation order: the state
// account, its login-name aliases, then the link service's own account.
const std::vector<std::string>& SystemAccounts() {
  static const std::vector<std::string> names = {
      "_torvex-state",  "_torvex-onboard",  "_torvex-tunnel", "_torvex-client",
      "_torvex-data",   "_torvex-recovery", "_torvex-links"};
  return names;
}

std::string Bracketed(const std::vector<std::string>& names) {
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

// Reads the mode as octal text and tests the set-user-ID bit: "4755" gives true, while "2755"
// carries only the set-group-ID bit and gives false.
bool HasSetUID(std::string_view mode) {
  if (mode.empty()) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), value, 8);
  // The whole text must be octal and below 010000, so "bad", "47x5" and "10000" count as having no
  // set-user-ID bit rather than as errors.
  if (ec != std::errc() || end != mode.data() + mode.size() || value >= 010000) return false;
  return (value & 04000) != 0;
}

}  // namespace

// Targets are resolved before the comparison because they may hold placeholders such as
// {sshd_conf_dir}. An empty manifest gives false.
bool Runner::manifestTouchesSSHD(const manifest::Manifest& m) const {
  for (const manifest::File& f : m.files) {
    if (manifest::ResolveTarget(f.target, installDirs()).starts_with(Config->SSHDConfDir)) {
      return true;
    }
  }
  return false;
}

platform::CreatedUsers Runner::ensureSystemAccounts() const {
  return Platform->EnsureUsers(SystemAccounts());
}

bool isSystemAccountName(std::string_view name) {
  // Not part of SystemAccounts(), so the loop below would miss it; runSystemTasks hands this name
  // to ApplyPublicDownloads instead of EnsureUsers.
  if (name == "_torvex-public") return true;
  for (const std::string& n : SystemAccounts()) {
    if (n == name) return true;
  }
  return false;
}

std::string Runner::publicDownloadsRoot() const {
  return Config->PublicDownloadsDir.empty() ? "/var/torvex-downloads" : Config->PublicDownloadsDir;
}

base::Result<state::SystemState> Runner::runSystemTasks(const manifest::Manifest& m,
                                                        FirstInstallMade* made_so_far) const {
  FirstInstallMade own;
  // Without a caller's record the results go into a local one, so the steps below need no null
  // test.
  FirstInstallMade& made = made_so_far != nullptr ? *made_so_far : own;
  platform::CreatedUsers now = Platform->EnsureUsers(SystemAccounts());
  platform::CreatedUsers& created = made.users;
  // Merged before the error check, since EnsureUsers can report accounts it created along with an
  // error, and those must reach the caller's record. Appending keeps the names that were already
  // in it.
  created.names.insert(created.names.end(), now.names.begin(), now.names.end());
  created.groups.insert(created.groups.end(), now.groups.begin(), now.groups.end());
  if (!now.home.empty()) created.home = now.home;
  if (now.error) return base::Fail(base::Wrapf(now.error, "users: {}"));
  *Out << "[SYS] users created: " << Bracketed(created.names) << "\n";
  if (!created.groups.empty()) *Out << "[SYS] groups created: " << Bracketed(created.groups) << "\n";

  // The accounts must exist by now: this step and the next two are given their names.
  if (base::Error err = Platform->ApplyStateDirs("_torvex-state")) {
    return base::Fail(base::Wrapf(err, "state dirs: {}"));
  }
  if (base::Error err = Platform->ApplyPublicDownloads(publicDownloadsRoot(), "_torvex-state",
                                                       "_torvex-links", "_torvex-public")) {
    return base::Fail(base::Wrapf(err, "public downloads: {}"));
  }
  *Out << "[SYS] state directories ready\n";
  if (base::Error err = Platform->ApplyServerData("_torvex-state")) {
    return base::Fail(base::Wrapf(err, "server data: {}"));
  }
  *Out << "[SYS] server data ready\n";
  if (base::Error err = Platform->GenerateSecrets(Config->SysconfDir)) {
    return base::Fail(base::Wrapf(err, "secrets: {}"));
  }
  *Out << "[SYS] secrets generated\n";

  state::SystemState sys;
  sys.users_created = created.names;
  sys.groups_created = created.groups;
  sys.home_created = created.home;
  const manifest::Dirs dirs = installDirs();
  for (const manifest::File& f : m.files) {
    const std::string target = manifest::ResolveTarget(f.target, dirs);
    if (target.starts_with(Config->SSHDConfDir)) {
      base::Result<std::string> backup =
          Platform->EnsureSSHDInclude(Config->SSHDConfDir, Config->SSHKeysDir + "/sshd_config");
      if (!backup) return base::Fail(base::Wrapf(backup.error(), "sshd include: {}"));
      // An empty path leaves a backup path recorded earlier in place.
      if (!backup->empty()) made.sshd_backup = *backup;
      sys.sshd_fragment = target;
      sys.sshd_backup = *backup;
    } else if (target.starts_with(Config->LoginConfDir)) {
      if (base::Error err = Platform->RegisterLoginConf(target)) {
        return base::Fail(base::Wrapf(err, "login.conf: {}"));
      }
      sys.login_conf = target;
    }
  }
  // Comes after the loop, so the include and the login class are registered before sshd reloads.
  // It runs even if the manifest has no sshd file.
  if (base::Error err = Platform->ReloadSSHD()) {
    return base::Fail(base::Wrapf(err, "reload sshd: {}"));
  }
  *Out << "[SYS] sshd reloaded\n";
  for (const manifest::File& f : m.files) {
    if (HasSetUID(f.mode)) sys.setuid_bins.push_back(manifest::ResolveTarget(f.target, dirs));
  }
  return sys;
}

}  // namespace torvex::serverinstall::updater
