// Stand-ins for the installer's tests: a release repository in memory and
// a host backend that records its calls.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/serverinstall/platform/backend.hpp"
#include "internal/serverinstall/svnfetch/fetcher.hpp"

namespace torvex::serverinstall::updater::testing {

// A release repository in memory; a missing path fails as svn cat does.
class MemoryRepository : public svnfetch::Fetcher {
 public:
  // The path is recorded before the lookup, so reads also lists the misses. Keys must match
  // exactly: unlike SVN::URL this trims nothing, and "/x" does not find "x".
  base::Result<std::string> Cat(const base::Context&, std::string_view path) override {
    reads.emplace_back(path);
    auto it = files.find(std::string(path));
    if (it == files.end()) {
      return base::Fail(base::Errorf("svn cat svn://r/{}: exit status 1: svn: E160013: not found", path));
    }
    return it->second;
  }
  std::map<std::string, std::string> files;
  // In call order, with repeats kept.
  std::vector<std::string> reads;
};

// Records each call; fails the named step.
class FakeBackend : public platform::Backend {
 public:
  // Matched as a prefix of the recorded text: "dirs" fails ApplyStateDirs for any owner, while
  // "userdel a" would also fail "userdel ab". Empty fails nothing.
  std::string fail_at;
  // The accounts the pretend host has. EnsureUsers adds to it and RemoveUser takes from it, so a
  // sequence of calls sees its own effects.
  std::vector<std::string> existing;
  // Reports one group as made on the next EnsureUsers, which then clears the flag.
  bool create_group = false;
  // EnsureUsers reports the accounts' home as made, once.
  bool create_home = false;
  // What FirstInstallPaths answers.
  std::vector<platform::HostPath> paths;
  // The order of entries is the order of the steps, failed ones included.
  std::vector<std::string> calls;

  base::Error Step(const std::string& what) {
    calls.push_back(what);
    // An empty prefix matches at position 0 of any text, hence the second condition.
    if (what.rfind(fail_at, 0) == 0 && !fail_at.empty()) return base::Errorf("{} broke", fail_at);
    return {};
  }
  base::Error ApplyStateDirs(const std::string& owner) override { return Step("dirs " + owner); }
  base::Error ApplyPublicDownloads(const std::string& root, const std::string& owner,
                                   const std::string& links, const std::string& group) override {
    return Step("downloads " + root + " " + owner + " " + links + " " + group);
  }
  base::Error ApplyServerData(const std::string& owner) override { return Step("data " + owner); }
  base::Result<std::string> EnsureSSHDInclude(const std::string& dir,
                                              const std::string& config) override {
    if (base::Error err = Step("include " + dir + " " + config)) return base::Fail(err);
    return std::string(config + ".torvex-before-install");
  }
  // Returns only the accounts that were missing: with existing {a} and names {a, b} it reports {b}
  // and leaves existing as {a, b}.
  platform::CreatedUsers EnsureUsers(const std::vector<std::string>& names) override {
    platform::CreatedUsers out;
    if (create_group) out.groups.emplace_back("_torvex-public");
    create_group = false;
    if (create_home) out.home = "/var/empty";
    create_home = false;
    for (const std::string& n : names) {
      if (std::find(existing.begin(), existing.end(), n) != existing.end()) continue;
      out.names.push_back(n);
    }
    // As on a host: made once, then found.
    existing.insert(existing.end(), out.names.begin(), out.names.end());
    // Set after the accounts are recorded, so a failing "users" step still reports what was made
    // before it broke.
    out.error = Step("users");
    return out;
  }
  std::vector<platform::HostPath> FirstInstallPaths(const std::string&,
                                                    const std::string&) const override {
    // Leaves no entry in calls: the method is const and does not go through Step.
    return paths;
  }
  base::Error GenerateSecrets(const std::string& dir) override { return Step("secrets " + dir); }
  base::Error RemoveGroup(const std::string& name) override { return Step("groupdel " + name); }
  base::Result<bool> RemoveHome(const std::string& path) override {
    if (base::Error err = Step("rmhome " + path)) return base::Fail(err);
    return true;
  }
  base::Error RegisterLoginConf(const std::string& p) override { return Step("login " + p); }
  base::Error ReloadSSHD() override { return Step("reload"); }
  // Succeeds without going through Step, so it is not recorded and fail_at cannot reach it.
  base::Error RemoveLoginConf(const std::string&) override { return {}; }
  base::Error RemoveUser(const std::string& name) override {
    // The account is dropped before Step decides the outcome, so it is gone from existing even
    // when "userdel" is set to fail.
    existing.erase(std::remove(existing.begin(), existing.end(), name), existing.end());
    return Step("userdel " + name);
  }
};

}  // namespace torvex::serverinstall::updater::testing
