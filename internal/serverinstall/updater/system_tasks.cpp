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

bool HasSetUID(std::string_view mode) {
  if (mode.empty()) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), value, 8);
  if (ec != std::errc() || end != mode.data() + mode.size() || value >= 010000) return false;
  return (value & 04000) != 0;
}

}  // namespace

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
  if (name == "_torvex-public") return true;
  for (const std::string& n : SystemAccounts()) {
    if (n == name) return true;
  }
  return false;
}

base::Result<state::SystemState> Runner::runSystemTasks(const manifest::Manifest& m,
                                                        const platform::CreatedUsers& early) const {
  platform::CreatedUsers created = Platform->EnsureUsers(SystemAccounts());
  // Made before staging by this same install: recorded as this run's.
  created.names.insert(created.names.begin(), early.names.begin(), early.names.end());
  created.groups.insert(created.groups.begin(), early.groups.begin(), early.groups.end());
  // Until the state record is written nothing remembers these, so every
  // failure from here on says which accounts a purge will not find.
  const auto fail = [&](base::Error err) -> base::Result<state::SystemState> {
    std::vector<std::string> made = created.names;
    made.insert(made.end(), created.groups.begin(), created.groups.end());
    if (!made.empty()) {
      *Out << "WARN: accounts created by this run are not recorded; a purge will not remove them: "
           << Bracketed(made) << "\n";
    }
    return base::Fail(std::move(err));
  };
  if (created.error) return fail(base::Wrapf(created.error, "users: {}"));
  *Out << "[SYS] users created: " << Bracketed(created.names) << "\n";
  if (!created.groups.empty()) *Out << "[SYS] groups created: " << Bracketed(created.groups) << "\n";

  if (base::Error err = Platform->ApplyStateDirs("_torvex-state")) {
    return fail(base::Wrapf(err, "state dirs: {}"));
  }
  const std::string downloads =
      Config->PublicDownloadsDir.empty() ? "/var/torvex-downloads" : Config->PublicDownloadsDir;
  if (base::Error err = Platform->ApplyPublicDownloads(downloads, "_torvex-state", "_torvex-links",
                                                       "_torvex-public")) {
    return fail(base::Wrapf(err, "public downloads: {}"));
  }
  *Out << "[SYS] state directories ready\n";
  if (base::Error err = Platform->ApplyServerData("_torvex-state")) {
    return fail(base::Wrapf(err, "server data: {}"));
  }
  *Out << "[SYS] server data ready\n";
  if (base::Error err = Platform->GenerateSecrets(Config->SysconfDir)) {
    return fail(base::Wrapf(err, "secrets: {}"));
  }
  *Out << "[SYS] secrets generated\n";

  state::SystemState sys;
  sys.users_created = created.names;
  sys.groups_created = created.groups;
  const manifest::Dirs dirs = installDirs();
  for (const manifest::File& f : m.files) {
    const std::string target = manifest::ResolveTarget(f.target, dirs);
    if (target.starts_with(Config->SSHDConfDir)) {
      base::Result<std::string> backup =
          Platform->EnsureSSHDInclude(Config->SSHDConfDir, Config->SSHKeysDir + "/sshd_config");
      if (!backup) return fail(base::Wrapf(backup.error(), "sshd include: {}"));
      sys.sshd_fragment = target;
      sys.sshd_backup = *backup;
    } else if (target.starts_with(Config->LoginConfDir)) {
      if (base::Error err = Platform->RegisterLoginConf(target)) {
        return fail(base::Wrapf(err, "login.conf: {}"));
      }
      sys.login_conf = target;
    }
  }
  if (base::Error err = Platform->ReloadSSHD()) return fail(base::Wrapf(err, "reload sshd: {}"));
  *Out << "[SYS] sshd reloaded\n";
  for (const manifest::File& f : m.files) {
    if (HasSetUID(f.mode)) sys.setuid_bins.push_back(manifest::ResolveTarget(f.target, dirs));
  }
  return sys;
}

}  // namespace torvex::serverinstall::updater
