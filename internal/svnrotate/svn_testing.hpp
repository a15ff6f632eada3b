// Test helpers: scratch directories, the real Subversion tools, repositories
// loaded from a generated dump (with chosen revision dates), and a snapshot
// of a directory tree that shows any change made to it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"

namespace torvex::svnrotate::testing {

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

// /usr/bin/<tool> (or an absolute program) with `args`, `input` on standard
// input, this process's environment.
inline Run Tool(const std::string& tool, const std::vector<std::string>& args,
                const std::string& input = "") {
  base::Command cmd;
  cmd.path = tool.front() == '/' ? tool : "/usr/bin/" + tool;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  cmd.stdin_from = base::Input::Bytes(input);
  cmd.stdout_to = base::Output::Capture(64 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  // A test never waits on a tool for more than seconds: past the bound its
  // process group is killed and the run reports it.
  constexpr std::chrono::seconds kBound{30};
  cmd.own_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
  base::Result<base::CommandResult> r = cmd.run(ctx);
  if (!r) return {-1, "", r.error().text()};
  if (r->state.context_error) {
    return {-1, r->stdout_data, cmd.path + " still running after 30s; killed\n" + r->stderr_data};
  }
  return {r->state.exit_code, r->stdout_data, r->stderr_data};
}

inline Run Shell(const std::string& script) { return Tool("/bin/sh", {"-c", script}); }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A private directory removed with everything in it at the end, below
// `parent` (TMPDIR or /tmp when empty).
class Scratch {
 public:
  explicit Scratch(const std::string& parent = "") {
    base::Result<std::string> dir = base::MakeTempDir("svnrotate-", parent);
    if (dir) path_ = *dir;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string Props(const std::vector<std::pair<std::string, std::string>>& props) {
  std::string out;
  for (const auto& [k, v] : props) {
    out += "K " + std::to_string(k.size()) + "\n" + k + "\nV " + std::to_string(v.size()) + "\n" +
           v + "\n";
  }
  return out + "PROPS-END\n";
}

inline std::string SvnDate(base::Time t) {
  std::string s = base::FormatRFC3339(t.truncate_to_seconds());  // ...Z
  return s.substr(0, s.size() - 1) + ".000000Z";
}

// A dump stream of `revisions` revisions: revision n changes "dir/f<n % 7>"
// to `bytes` bytes of poorly compressible text; r1 is dated `first` and
// every later revision one hour after the one before.
inline std::string DumpText(int revisions, std::size_t bytes, base::Time first) {
  std::string out = "SVN-fs-dump-format-version: 2\n\n";
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (int rev = 1; rev <= revisions; ++rev) {
    const base::Time date = first.add(std::chrono::hours(rev - 1));
    std::string rprops = Props({{"svn:log", "commit " + std::to_string(rev)},
                                {"svn:author", "tester"},
                                {"svn:date", SvnDate(date)}});
    out += "Revision-number: " + std::to_string(rev) + "\nProp-content-length: " +
           std::to_string(rprops.size()) + "\nContent-length: " + std::to_string(rprops.size()) +
           "\n\n" + rprops + "\n";
    if (rev == 1) {
      out += "Node-path: dir\nNode-kind: dir\nNode-action: add\nProp-content-length: 10\n"
             "Content-length: 10\n\nPROPS-END\n\n";
    }
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      text += static_cast<char>('a' + seed % 26);
      if (seed % 61 == 0) text += '\n';
    }
    text.resize(bytes);
    const int file = rev % 7;
    const bool added = rev <= 7;  // r1 to r7 meet each of the seven files first
    const std::string empty_props = "PROPS-END\n";
    out += "Node-path: dir/f" + std::to_string(file) + "\nNode-kind: file\nNode-action: " +
           (added ? "add" : "change") + "\nProp-content-length: " +
           std::to_string(empty_props.size()) + "\nText-content-length: " +
           std::to_string(text.size()) + "\nContent-length: " +
           std::to_string(empty_props.size() + text.size()) + "\n\n" + empty_props + text +
           "\n\n";
  }
  return out;
}

// A new FSFS repository at `path` holding DumpText; empty on success, else
// what failed.
inline std::string MakeRepo(const std::string& path, int revisions, std::size_t bytes = 64,
                            base::Time first = base::Time::FromUnix(1767225600)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Run r = Tool("svnadmin", {"create", path});
  if (r.code != 0) return "svnadmin create: " + r.err;
  if (revisions == 0) return "";
  r = Tool("svnadmin", {"load", "--quiet", path}, DumpText(revisions, bytes, first));
  if (r.code != 0) return "svnadmin load: " + r.err;
  return "";
}

inline std::string Youngest(const std::string& repo) {
  Run r = Tool("svnlook", {"youngest", repo});
  return r.code == 0 ? r.out : "error: " + r.err;
}

inline std::string Tree(const std::string& repo, const std::string& rev) {
  Run r = Tool("svnlook", {"tree", "--full-paths", "-r", rev, repo});
  return r.code == 0 ? r.out : "error: " + r.err;
}

// Every entry below `dir` with its kind, mode and content digest or link
// target; two equal snapshots mean nothing was changed.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      what += " " + base::Sha256Hex(ReadText(path));
    } else if (S_ISLNK(st.st_mode)) {
      what += " -> " + std::filesystem::read_symlink(path).string();
    }
    out[path.substr(dir.size())] = what;
  }
  return out;
}

}  // namespace torvex::svnrotate::testing
