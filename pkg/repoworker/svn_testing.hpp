// Test helpers: a real service repository (svnadmin create) with a checkout,
// a second checkout that commits behind the first one's back, and a stand-in
// svn that only records that it was run.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"

namespace torvex::repoworker::testing {

inline constexpr const char* kSvn = "/usr/bin/svn";
inline constexpr const char* kSvnadmin = "/usr/bin/svnadmin";
inline constexpr const char* kSvnlook = "/usr/bin/svnlook";

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output, then standard error
};

inline ToolRun RunTool(const std::string& path, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=/nonexistent"};
  cmd.stdout_to = base::Output::Capture(1 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  if (!r) return {-1, r.error().text()};
  return {r->state.exit_code, r->stdout_data + r->stderr_data};
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// <dir>/repo (FSFS), checked out at <dir>/wc with one committed record.
class ServiceRepository {
 public:
  explicit ServiceRepository(std::string dir)
      : dir_(std::move(dir)), repo_(dir_ + "/repo"), wc_(dir_ + "/wc") {}

  // Empty on success, else what went wrong.
  std::string Create() {
    ToolRun r = RunTool(kSvnadmin, {"create", "--", repo_});
    if (r.exit_code != 0) return "svnadmin create: " + r.output;
    r = RunTool(kSvn, {"checkout", "--non-interactive", "--", url(), wc_});
    if (r.exit_code != 0) return "svn checkout: " + r.output;
    WriteText(wc_ + "/format.json", "{\"schema\": \"format/v1\"}\n");
    WriteText(wc_ + "/admin/realms/realm.json", "{\"realm\": 1}\n");
    r = RunTool(kSvn, {"add", "--force", "--", wc_ + "/format.json", wc_ + "/admin"});
    if (r.exit_code != 0) return "svn add: " + r.output;
    r = RunTool(kSvn, {"commit", "--non-interactive", "-m", "torvex: init", "--", wc_});
    if (r.exit_code != 0) return "svn commit: " + r.output;
    return "";
  }

  [[nodiscard]] std::string url() const { return "file://" + repo_; }
  [[nodiscard]] const std::string& repo() const { return repo_; }
  [[nodiscard]] const std::string& wc() const { return wc_; }

  [[nodiscard]] long Head() const {
    ToolRun r = RunTool(kSvnlook, {"youngest", "--", repo_});
    return r.exit_code == 0 ? std::stol(r.output) : -1;
  }

  // The contents of `rel` at the repository's head; empty when missing.
  [[nodiscard]] std::string Committed(const std::string& rel) const {
    ToolRun r = RunTool(kSvnlook, {"cat", "--", repo_, rel});
    return r.exit_code == 0 ? r.output : "";
  }

  // `svn status --no-ignore` of the first checkout; empty when clean.
  [[nodiscard]] std::string Status() const {
    return RunTool(kSvn, {"status", "--no-ignore", "--", wc_}).output;
  }

  // The first checkout's revision.
  [[nodiscard]] std::string WorkingRevision() const {
    return RunTool(kSvn, {"info", "--show-item", "revision", "--", wc_}).output;
  }

  // Commits `text` as `rel` from a second checkout, behind the first one's back.
  std::string CommitElsewhere(const std::string& rel, const std::string& text) {
    const std::string other = dir_ + "/other";
    if (!std::filesystem::exists(other)) {
      ToolRun r = RunTool(kSvn, {"checkout", "--non-interactive", "--", url(), other});
      if (r.exit_code != 0) return "svn checkout: " + r.output;
    } else {
      (void)RunTool(kSvn, {"update", "--non-interactive", "--", other});
    }
    WriteText(other + "/" + rel, text);
    ToolRun r = RunTool(kSvn, {"add", "--force", "--parents", "--", other + "/" + rel});
    if (r.exit_code != 0) return "svn add: " + r.output;
    r = RunTool(kSvn, {"commit", "--non-interactive", "-m", "torvex: elsewhere", "--", other});
    if (r.exit_code != 0) return "svn commit: " + r.output;
    return "";
  }

  // A pre-commit hook that refuses every commit with `message`.
  void RefuseCommits(const std::string& message) {
    const std::string hook = repo_ + "/hooks/pre-commit";
    WriteText(hook, "#!/bin/sh\necho '" + message + "' >&2\nexit 1\n");
    ::chmod(hook.c_str(), 0755);
  }

 private:
  std::string dir_;
  std::string repo_;
  std::string wc_;
};

// A stand-in for svn at <dir>/fake-svn that appends its arguments to
// <dir>/fake-svn.log and succeeds.
inline std::string RecordingSvn(const std::string& dir) {
  const std::string path = dir + "/fake-svn";
  WriteText(path, "#!/bin/sh\necho \"$@\" >> '" + dir + "/fake-svn.log'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

inline bool RecordingSvnRan(const std::string& dir) {
  return std::filesystem::exists(dir + "/fake-svn.log");
}

}  // namespace torvex::repoworker::testing
