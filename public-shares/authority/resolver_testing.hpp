// Test fixtures for the share resolver: real FSFS repositories changed with
// svnmucc, a channel store under a temporary state root, and a repository
// authority whose realms and aliases a test sets.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/authority/svnlook_source.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::publicshares::authority::testing {

inline constexpr char kRealm[] = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
inline constexpr char kRepo[] = "11111111-2222-4333-8444-000000000001";

class FakeRealms final : public channel::RepositoryAuthority {
 public:
  void Set(const std::string& realm, const std::string& alias, const std::string& repo) {
    std::lock_guard lock(mu);
    aliases[realm] = alias;
    owned.insert({realm, repo});
  }
  base::Result<std::string> ActiveRealmAlias(const std::string& realm) const override {
    std::lock_guard lock(mu);
    auto it = aliases.find(realm);
    if (it == aliases.end()) return base::Fail(base::Error::New("no realm"));
    return it->second;
  }
  base::Result<realmbranding::Branding> ActiveRealmBranding(const std::string&) const override {
    return realmbranding::Normalize({});
  }
  base::Error OwnsActiveRepository(const std::string& realm,
                                   const std::string& repo) const override {
    std::lock_guard lock(mu);
    if (owned.contains({realm, repo})) return {};
    return base::Error::New("not owned");
  }

  mutable std::mutex mu;
  std::map<std::string, std::string> aliases;
  std::set<std::pair<std::string, std::string>> owned;
};

inline int Run(const std::string& path, const std::vector<std::string>& args,
               std::string* out = nullptr) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  cmd.stdout_to = base::Output::Capture(1 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 16);
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  if (!r) return -1;
  if (out != nullptr) *out = r->stdout_data + r->stderr_data;
  return r->state.exit_code;
}

// A repository below `root` named by its id, changed by svnmucc operations.
class Repository {
 public:
  Repository(std::string root, std::string id) : path_(root + "/" + id) {
    Run("/usr/bin/svnadmin", {"create", "--", path_});
  }
  [[nodiscard]] std::string url() const { return "file://" + path_; }
  // svnmucc with `ops` (e.g. "mkdir", "d", "put", "/file", "d/f"); true on success.
  bool Commit(const std::vector<std::string>& ops, std::string* out = nullptr) const {
    std::vector<std::string> args = {"-m", "change", "-U", url()};
    args.insert(args.end(), ops.begin(), ops.end());
    return Run("/usr/bin/svnmucc", args, out) == 0;
  }
  // Puts `content` at `path` (parents made first when `parents` lists them).
  bool Put(const std::string& scratch, const std::string& path, const std::string& content,
           const std::vector<std::string>& parents = {}) const {
    std::ofstream(scratch, std::ios::binary | std::ios::trunc) << content;
    std::vector<std::string> ops;
    for (const std::string& p : parents) ops.insert(ops.end(), {"mkdir", p});
    ops.insert(ops.end(), {"put", scratch, path});
    return Commit(ops);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace torvex::publicshares::authority::testing
