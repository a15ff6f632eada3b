// Test helpers: data repositories below one root whose files are locked by
// real `svn lock` through `svnserve -t --tunnel-user=<client id>`, so that
// lock owners are client ids as on a server.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker::testing {

class LockedRepositories {
 public:
  explicit LockedRepositories(std::string dir) : dir_(std::move(dir)), root_(dir_ + "/repos") {}

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string repo(const std::string& repo_id) const { return root_ + "/" + repo_id; }

  // A repository holding `files` (repository-relative paths, parents made).
  std::string Create(const std::string& repo_id, const std::vector<std::string>& files) {
    std::filesystem::create_directories(root_);
    ToolRun r = RunTool(kSvnadmin, {"create", "--", repo(repo_id)});
    if (r.exit_code != 0) return "svnadmin create: " + r.output;
    const std::string tree = dir_ + "/import-" + repo_id;
    for (const std::string& f : files) WriteText(tree + "/" + f, "content of " + f + "\n");
    r = RunTool(kSvn, {"import", "--non-interactive", "-m", "files", "--", tree,
                       "file://" + repo(repo_id)});
    std::filesystem::remove_all(tree);
    if (r.exit_code != 0) return "svn import: " + r.output;
    WriteText(tunnel(), "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=\"$TVX_USER\" -r " +
                            root_ + "\n");
    ::chmod(tunnel().c_str(), 0755);
    return "";
  }

  // svn lock (or unlock) as `client`; `extra` holds -m/-F and the like.
  ToolRun Lock(const std::string& client, const std::string& repo_id, const std::string& path,
               const std::vector<std::string>& extra = {}) const {
    return Svn(client, "lock", repo_id, path, extra);
  }
  ToolRun Unlock(const std::string& client, const std::string& repo_id,
                 const std::string& path) const {
    return Svn(client, "unlock", repo_id, path, {});
  }

  // The token of the lock on `path`, as svnlook reports it; empty when none.
  [[nodiscard]] std::string Token(const std::string& repo_id, const std::string& path) const {
    ToolRun r = RunTool(kSvnlook, {"lock", "--", repo(repo_id), "/" + path});
    const std::string label = "UUID Token: ";
    std::size_t at = r.output.find(label);
    if (at == std::string::npos) return "";
    std::size_t end = r.output.find('\n', at);
    return r.output.substr(at + label.size(), end - at - label.size());
  }

  // What `svnadmin lslocks` prints for `path` ("/" for every lock).
  [[nodiscard]] std::string LsLocks(const std::string& repo_id, const std::string& path) const {
    return RunTool(kSvnadmin, {"lslocks", repo(repo_id), path}).output;
  }

 private:
  [[nodiscard]] std::string tunnel() const { return dir_ + "/tunnel"; }

  ToolRun Svn(const std::string& client, const std::string& verb, const std::string& repo_id,
              const std::string& path, const std::vector<std::string>& extra) const {
    base::Command cmd;
    cmd.path = kSvn;
    cmd.args = {"--non-interactive", "--config-dir", dir_ + "/svn-config", "--config-option",
                "config:tunnels:tvx=" + tunnel(), verb};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.args.push_back("svn+tvx://data/" + repo_id + "/" + path);
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C.UTF-8", "TVX_USER=" + client};
    cmd.stdout_to = base::Output::Capture(1 << 20);
    cmd.stderr_to = base::Output::Capture(1 << 20);
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    if (!r) return {-1, r.error().text()};
    return {r->state.exit_code, r->stdout_data + r->stderr_data};
  }

  std::string dir_;
  std::string root_;
};

}  // namespace torvex::repoworker::testing
