// The release fetcher: `svn cat` of one repository path at the head, run
// with a time limit in its own process group.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "internal/serverinstall/svnfetch/fetcher.hpp"

namespace torvex::serverinstall::svnfetch {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(120);
// Far above any release file: a fetch reaching it fails instead of
// handing back a cut file.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;
inline constexpr std::string_view kNativeCatPrefix = "torvex-native-cat-";

// Used by value: a fetch changes nothing in it.
struct SVN final : Fetcher {
  // Looked up on the search path, or a path; blank means "svn".
  std::string Program;
  // Set: fetches go through this native helper (an absolute path) into a
  // private temporary directory, removed after every fetch.
  std::string NativeProgram;
  std::string RepoURL;
  // Of one fetch; zero or negative: 120 seconds.
  base::Duration Timeout{0};
  // The pinned svn+ssh transport; any of them set (or an svn+ssh URL)
  // requires the identity and known_hosts file.
  std::string SSHIdentityFile;
  std::string SSHKnownHosts;
  std::string SSHHostName;
  int SSHPort = 0;

  // The file at `path` below RepoURL, byte for byte. Failures:
  // "svn cat <url>: <run error>: <svn's message>" (or without the message
  // when svn printed none), the SSH profile refusal, the native helper's.
  base::Result<std::string> Cat(const base::Context& ctx, std::string_view path) override;

  // RepoURL without trailing "/", "/", path without leading "/"; the base
  // alone for an empty path.
  [[nodiscard]] std::string URL(std::string_view path) const;

 private:
  base::Result<std::string> NativeCat(const base::Context& ctx, const std::string& url) const;
};

}  // namespace torvex::serverinstall::svnfetch
