// The host tasks of an installation outside the installer's own file tree:
// system accounts, the state directory skeleton, the server's data, host
// secrets, the SSH daemon's include rule and reload, login classes.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex::serverinstall::platform {

// The accounts EnsureUsers created, also when it failed part way.
struct CreatedUsers {
  std::vector<std::string> names;
  // Groups created for them (the public group when it was absent).
  std::vector<std::string> groups;
  // Their shared home, when it was missing and made here.
  std::string home;
  base::Error error;
};

// A host path that the first installation's host steps may make or re-own.
struct HostPath {
  std::string path;
  // Made whole by one step (a repository, a working copy), so taken off
  // with everything below it.
  bool tree = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Lays out the state directories, owned by `state_owner`.
  virtual base::Error ApplyStateDirs(const std::string& state_owner) = 0;
  // Lays out the public downloads directory `root` (root's, 0755), the
  // public share authority's staging directory in it (`state_owner`'s,
  // 0700), the link web program's leaf cache (`links_owner`'s, 0700) and
  // the upload intake quarantine (`links_owner`'s, shared with the upload
  // reaper through `public_group`, 0770), which no service account can make
  // under a root-owned parent.
  virtual base::Error ApplyPublicDownloads(const std::string& root, const std::string& state_owner,
                                           const std::string& links_owner,
                                           const std::string& public_group) = 0;
  // Lays out the repositories and results roots, the service repository
  // and its working copy under /var/torvex, owned by `state_owner`.
  virtual base::Error ApplyServerData(const std::string& state_owner) = 0;
  // Adds "Include <fragment_dir>/*.conf" to the sshd configuration file when
  // it is missing; the backup taken then, or empty.
  virtual base::Result<std::string> EnsureSSHDInclude(const std::string& fragment_dir,
                                                      const std::string& sshd_config) = 0;
  // Creates the accounts that do not exist yet, in order, and their shared
  // home (root's, 0755, empty) when it is missing.
  virtual CreatedUsers EnsureUsers(const std::vector<std::string>& names) = 0;
  // Every path the state directories, the public downloads directory
  // `downloads_root`, the server's data and the secrets in `config_dir` may
  // make or re-own, in the order they are made.
  [[nodiscard]] virtual std::vector<HostPath> FirstInstallPaths(
      const std::string& config_dir, const std::string& downloads_root) const = 0;
  // Creates the secrets missing in the configuration directory.
  virtual base::Error GenerateSecrets(const std::string& config_dir) = 0;
  virtual base::Error RegisterLoginConf(const std::string& path) = 0;
  virtual base::Error ReloadSSHD() = 0;
  virtual base::Error RemoveLoginConf(const std::string& path) = 0;
  virtual base::Error RemoveUser(const std::string& name) = 0;
  // Removes a group the installer created; a missing one counts as removed.
  virtual base::Error RemoveGroup(const std::string& name) = 0;
  // Removes the accounts' home the installer made while it is still an
  // empty directory: true when it is gone, false when it was kept.
  virtual base::Result<bool> RemoveHome(const std::string& path) = 0;
};

}  // namespace torvex::serverinstall::platform
