// Test histories for dump loading: a source repository whose history has
// properties, copies, deletions, a binary file and the litter the ignore
// policy drops, and carriers holding a dump as the only file of r1.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker::testing {

inline constexpr const char* kSvnmucc = "/usr/bin/svnmucc";

// One revision of svnmucc actions on the repository at `repo`; empty on
// success, else the tool's output.
inline std::string Mucc(const std::string& repo, const std::string& message,
                        const std::vector<std::string>& actions) {
  std::vector<std::string> args = {"-m", message, "-U", "file://" + repo};
  args.insert(args.end(), actions.begin(), actions.end());
  ToolRun r = RunTool(kSvnmucc, args);
  return r.exit_code == 0 ? "" : r.output;
}

// The paths of a revision's tree, one per line.
inline std::string TreeOf(const std::string& repo, const std::string& rev) {
  return RunTool(kSvnlook, {"tree", "--full-paths", "-r", rev, repo}).output;
}

// A five-revision history at <dir>/source; files for its content go to
// <dir>/content. r5 only adds ignored files. Empty on success.
inline std::string MakeHistory(const std::string& dir) {
  const std::string repo = dir + "/source";
  const std::string c = dir + "/content/";
  std::filesystem::create_directories(dir);
  ToolRun created = RunTool(kSvnadmin, {"create", repo});
  if (created.exit_code != 0) return created.output;
  WriteText(c + "readme", "read me\n");
  WriteText(c + "main", "int main() { return 0; }\n");
  WriteText(c + "litter", "litter\n");
  constexpr char kBinary[] = "\0\x01\x02\xff\xfe binary\0\n";
  WriteText(c + "binary", std::string(kBinary, sizeof kBinary - 1));
  std::vector<std::pair<std::string, std::vector<std::string>>> revs = {
      {"first", {"mkdir", "src", "put", c + "readme", "README", "mkdir", ".vscode", "put",
                 c + "litter", ".vscode/settings.json", "mkdir", ".vscode/sub", "put",
                 c + "litter", ".vscode/sub/x.json"}},
      {"second", {"put", c + "main", "src/main.c", "put", c + "litter", "src/.DS_Store",
                  "mkdir", "src/deep", "mkdir", "src/deep/er", "put", c + "litter",
                  "src/deep/er/x.tmp"}},
      {"third", {"propset", "svn:eol-style", "native", "src/main.c", "cp", "2", "src/main.c",
                 "src/copy.c", "propset", "owner", "someone", "src"}},
      {"fourth", {"rm", "README", "put", c + "binary", "bin.dat", "propset", "svn:mime-type",
                  "application/octet-stream", "bin.dat"}},
      {"fifth", {"mkdir", "src/deep/.vscode", "put", c + "litter", "src/deep/.vscode/a.json",
                 "put", c + "litter", "src/Thumbs.db"}},
  };
  for (const auto& [message, actions] : revs) {
    if (std::string err = Mucc(repo, message, actions); !err.empty()) return err;
  }
  return "";
}

// A repository at `repo` whose r1 holds `files` (name -> content at the
// root) and nothing else; empty on success.
inline std::string MakeCarrier(const std::string& repo,
                               const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(std::filesystem::path(repo).parent_path());
  ToolRun created = RunTool(kSvnadmin, {"create", repo});
  if (created.exit_code != 0) return created.output;
  std::vector<std::string> actions;
  int i = 0;
  for (const auto& [name, content] : files) {
    const std::string src = repo + ".content-" + std::to_string(i++);
    WriteText(src, content);
    actions.insert(actions.end(), {"put", src, name});
  }
  std::string err = Mucc(repo, "carrier", actions);
  for (int j = 0; j < i; ++j) std::filesystem::remove(repo + ".content-" + std::to_string(j));
  return err;
}

// svnadmin dump of `repo` (with extra arguments such as "--deltas").
inline std::string DumpOf(const std::string& repo, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"dump", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(repo);
  base::Command cmd;
  cmd.path = kSvnadmin;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.stdout_to = base::Output::Capture(256 << 20);
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  return r && r->state.exit_code == 0 ? r->stdout_data : "";
}

}  // namespace torvex::repoworker::testing
