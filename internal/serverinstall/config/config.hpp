// The installer's configuration file, install.conf: an INI-like text of
// "key = value" lines in optional [section]s, every key with a default.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::serverinstall::config {

struct Config {
  // Absolute form of the path the file was read from.
  std::string ConfigPath;
  std::string RepoURL;
  std::string Channel = "stable";
  std::string Platform = "linux-amd64";
  std::string SVNPath = "svn";
  std::string StateDir = "/var/torvex/install-state";
  std::string StageDir = "/var/torvex/install-stage";
  std::string BackupDir = "/var/torvex/install-backup";
  std::string LockPath = "/var/run/torvex-install.lock";
  std::string SbinDir = "/usr/local/sbin";
  std::string LibexecDir = "/usr/local/libexec";
  std::string SysconfDir = "/etc/torvex";
  std::string SSHDConfDir = "/etc/ssh/sshd_config.d";
  std::string SSHKeysDir = "/etc/ssh";
  std::string LoginConfDir = "/etc/login.conf.d";
  std::string DataDir = "/var/torvex";
  std::string PublicDownloadsDir = "/var/torvex-downloads";
  std::string DefaultAction = "check";
  std::string ConfigDrift = "block";
  std::string OrphanFiles = "keep";
  bool Interactive = true;
  bool RequireHash = true;
  bool VerifySignature = true;
  bool Talkative = false;
  // The release key in canonical signify form; set by the command line.
  std::string SignifyPubkey;
};

inline constexpr std::string_view kDefaultPath = "/etc/torvex/install.conf";
inline constexpr std::string_view kWorkingDirectoryPath = "./torvex-install.conf";

// The path given on the command line when it is not blank; otherwise the
// first of /etc/torvex/install.conf and ./torvex-install.conf that exists.
// Neither: "config not found (tried /etc/torvex/install.conf)".
base::Result<std::string> Find(std::string_view given);

struct LoadOptions {
  // Values of the environment variables that "$NAME" and "${NAME}" expand
  // to; unset is empty.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The account besides root that may own the file.
  std::function<uid_t()> effective_uid;
};

// Reads and validates the file. Since root acts on what it says (the svn
// program it runs, the places it writes), the opened file must be a regular
// file owned by root or the effective user and not writable by group or
// others, else "unsafe installer configuration <path>". Every other failure
// is the first one met, in file order, then the checks after the last line.
base::Result<Config> Load(const std::string& path, const LoadOptions& options = {});

}  // namespace torvex::serverinstall::config
