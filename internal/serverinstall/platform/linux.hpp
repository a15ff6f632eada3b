// The Linux platform backend: accounts through shadow-utils, the state
// directory skeleton, the server's data through Subversion's own tools,
// host secrets, the sshd include rule and the reload through systemd. Tools
// run by absolute path with exact argument vectors.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "internal/serverinstall/platform/backend.hpp"

namespace torvex::serverinstall::platform {

inline constexpr const char* kStateAccount = "_torvex-state";
inline constexpr const char* kLinksAccount = "_torvex-links";
inline constexpr const char* kPublicGroup = "_torvex-public";
// The home of every account: none of them has one of its own.
inline constexpr const char* kAccountsHome = "/var/empty";
// Where the first install lays out the server's data; server.json names
// these same paths, but it is written only after the install.
inline constexpr const char* kServerDataRoot = "/var/torvex";
inline constexpr const char* kToolchainLock = "/var/torvex/onboarding/.toolchain.lock";

// Absolute paths of the host tools the backend drives.
struct LinuxTools {
  std::string useradd;
  std::string usermod;
  std::string userdel;
  std::string groupadd;
  std::string groupdel;
  std::string sshd;
  std::string systemctl;
  std::string openssl;
  std::string ssh_keygen;
  std::string setpriv;
  std::string svnadmin;
  std::string svn;
};

// One row of the state directory skeleton.
struct LinuxStateDir {
  std::string path;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The fixed skeleton for a state uid and the public group's gid, in the
// order it is applied. /etc/torvex stays root's, readable by the group.
std::vector<LinuxStateDir> linuxStateDirs(uid_t state_uid, gid_t public_gid);

// Creates the directory and its missing parents (with `mode`), sets mode and
// owner of the last one through its descriptor. Every level is opened from
// its parent's handle without following a link, so a planted link is
// refused rather than followed.
base::Error mkdirChown(const std::string& dir, mode_t mode, uid_t uid, gid_t gid);

// The absolute directory opened level by level from "/" without following
// a link, missing levels created with `mode` (existing ones keep theirs).
base::Result<base::Fd> openDirCreating(const std::string& dir, mode_t mode);

// Ids by name. Errors "bad uid %q for %s", "bad gid %q for %s"; lookup
// errors pass through unchanged.
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
base::Result<UserIds> lookupUID(const std::string& name);
base::Result<gid_t> lookupGID(const std::string& name);
bool userExists(const std::string& name);

// Lays out the server's data under `root`: "repos" and "results" (0700,
// the state account's uid and gid), the FSFS repository "service-repo" and
// its working copy "service-wc", each made by the state account only when
// absent, so that a kept repository or working copy is left as it is.
base::Error layoutServerData(const base::Context& ctx, const LinuxTools& tools,
                             const std::string& root, const UserIds& state);

// The useradd argument vector for `name`. Aliases of the state account
// share its uid and gid; every account gets the public group.
std::vector<std::string> linuxUseraddArgs(const std::string& name, const UserIds* alias_of);
bool linuxServiceAccount(const std::string& name);

// Appends "\nMatch all\n<rule>\n" unless a line is exactly the rule once
// trimmed; the backup path, or empty when the rule was there.
base::Result<std::string> ensureSSHDInclude(const std::string& config, const std::string& rule);

// Copies a file; mode 0 keeps the source's permission and set-id/sticky bits.
base::Error copyFileMode(const std::string& src, const std::string& dst, mode_t mode);

class LinuxBackend final : public Backend {
 public:
  LinuxBackend(base::Context ctx, LinuxTools tools);

  base::Error ApplyStateDirs(const std::string& state_owner) override;
  base::Error ApplyPublicDownloads(const std::string& root, const std::string& state_owner,
                                   const std::string& links_owner,
                                   const std::string& public_group) override;
  base::Error ApplyServerData(const std::string& state_owner) override;
  base::Result<std::string> EnsureSSHDInclude(const std::string& fragment_dir,
                                              const std::string& sshd_config) override;
  CreatedUsers EnsureUsers(const std::vector<std::string>& names) override;
  [[nodiscard]] std::vector<HostPath> FirstInstallPaths(const std::string& config_dir,
                                                        const std::string& downloads_root) const override;
  base::Error GenerateSecrets(const std::string& config_dir) override;
  base::Error RegisterLoginConf(const std::string& path) override;
  base::Error ReloadSSHD() override;
  base::Error RemoveLoginConf(const std::string& path) override;
  base::Error RemoveUser(const std::string& name) override;
  base::Error RemoveGroup(const std::string& name) override;
  base::Result<bool> RemoveHome(const std::string& path) override;

  [[nodiscard]] const LinuxTools& tools() const { return tools_; }

 private:
  // The unit name ("ssh" or "sshd") and whether it is active; empty when
  // the service manager knows neither.
  struct Unit {
    std::string name;
    bool active = false;
  };
  Unit linuxSSHDUnit() const;

  base::Context ctx_;
  LinuxTools tools_;
};

// The Linux backend with its tools looked up once on `path_env` (a PATH
// value). Error "resolve %q: %w" for the first tool not found.
base::Result<std::unique_ptr<Backend>> New(const base::Context& ctx, const std::string& path_env);

}  // namespace torvex::serverinstall::platform
