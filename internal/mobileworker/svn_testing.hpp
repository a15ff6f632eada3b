// Test helpers for the Subversion reader and appender: repositories built
// from a generated dump (any names, copies, replacements, properties), and
// stand-in tools that log each run and exec the real one.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/mobileworker/svn_reader.hpp"
#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::mobileworker::testing {

using svnrotate::testing::ReadText;
using svnrotate::testing::Run;
using svnrotate::testing::Scratch;
using svnrotate::testing::Shell;
using svnrotate::testing::Tool;
using svnrotate::testing::WriteText;

// A scratch directory on a tmpfs of its own when the test may mount one
// (repository writes are mostly metadata, slow on some disks), `options`
// giving its size; otherwise a plain one.
class MemScratch {
 public:
  explicit MemScratch(const std::string& options = "size=256m") {
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.path().c_str(), "tmpfs",
                                           MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (mounted_) ::chmod(dir_.path().c_str(), 0700);
  }
  ~MemScratch() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  MemScratch(const MemScratch&) = delete;
  MemScratch& operator=(const MemScratch&) = delete;
  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return dir_ / name; }
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  // Below /tmp, which every account may search: a test hands the
  // directory to an unprivileged account, whatever TMPDIR says.
  Scratch dir_{"/tmp"};
  bool mounted_ = false;
};

// One change of a revision in a dump.
struct Node {
  std::string action;  // "add", "change", "delete", "replace"
  std::string path;
  std::string kind;  // "file", "dir" or empty (delete)
  std::string text;  // file content
  std::map<std::string, std::string> props;
  std::string copy_path;  // copied from this path ...
  int copy_rev = 0;       // ... at this revision
};

inline std::string Props(const std::map<std::string, std::string>& props) {
  std::string out;
  for (const auto& [k, v] : props) {
    out += "K " + std::to_string(k.size()) + "\n" + k + "\nV " + std::to_string(v.size()) + "\n" +
           v + "\n";
  }
  return out + "PROPS-END\n";
}

// A dump stream: revision n+1 holds the nodes of revisions[n], each with
// the log message "r<n+1>" and the revision properties given for it.
inline std::string Dump(const std::vector<std::vector<Node>>& revisions,
                        const std::map<int, std::map<std::string, std::string>>& revprops = {}) {
  std::string out = "SVN-fs-dump-format-version: 2\n\n";
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const int rev = static_cast<int>(i) + 1;
    std::map<std::string, std::string> rp = {{"svn:log", "r" + std::to_string(rev)},
                                             {"svn:author", "tester"},
                                             {"svn:date", "2026-01-01T00:00:00.000000Z"}};
    if (auto it = revprops.find(rev); it != revprops.end()) {
      for (const auto& [k, v] : it->second) rp[k] = v;
    }
    const std::string r = Props(rp);
    out += "Revision-number: " + std::to_string(rev) +
           "\nProp-content-length: " + std::to_string(r.size()) +
           "\nContent-length: " + std::to_string(r.size()) + "\n\n" + r + "\n";
    for (const Node& n : revisions[i]) {
      out += "Node-path: " + n.path + "\n";
      if (!n.kind.empty()) out += "Node-kind: " + n.kind + "\n";
      out += "Node-action: " + n.action + "\n";
      if (n.action == "delete") {
        out += "\n";
        continue;
      }
      if (!n.copy_path.empty()) {
        out += "Node-copyfrom-rev: " + std::to_string(n.copy_rev) +
               "\nNode-copyfrom-path: " + n.copy_path + "\n";
      }
      const bool copy_only = !n.copy_path.empty() && n.props.empty() && n.text.empty();
      if (copy_only) {
        out += "\n";
        continue;
      }
      const std::string p = Props(n.props);
      const bool file = n.kind == "file";
      out += "Prop-content-length: " + std::to_string(p.size()) + "\n";
      if (file) out += "Text-content-length: " + std::to_string(n.text.size()) + "\n";
      out += "Content-length: " + std::to_string(p.size() + (file ? n.text.size() : 0)) + "\n\n" +
             p + (file ? n.text : "") + "\n\n";
    }
  }
  return out;
}

inline Node AddDir(std::string path) { return {"add", std::move(path), "dir", "", {}, "", 0}; }
inline Node AddFile(std::string path, std::string text,
                    std::map<std::string, std::string> props = {}) {
  return {"add", std::move(path), "file", std::move(text), std::move(props), "", 0};
}
inline Node Delete(std::string path) { return {"delete", std::move(path), "", "", {}, "", 0}; }

// A new repository loaded from `dump`; empty on success, else what failed.
inline std::string LoadRepo(const std::string& path, const std::string& dump) {
  Run r = Tool("svnadmin", {"create", path});
  if (r.code != 0) return "svnadmin create: " + r.err;
  if (dump.empty()) return "";
  r = Tool("svnadmin", {"load", "--quiet", "--no-flush-to-disk", path}, dump);
  return r.code == 0 ? "" : "svnadmin load: " + r.err;
}

// <dir>/<tool>: a script that appends its arguments (one line per run) to
// <dir>/<tool>.log and execs /usr/bin/<tool>, after `before` (shell text).
inline std::string StandIn(const std::string& dir, const std::string& tool,
                           const std::string& before = "") {
  const std::string path = dir + "/" + tool;
  WriteText(path,
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + path + ".log'\n" + before +
                "\nexec /usr/bin/" + tool + " \"$@\"\n",
            0755);
  return path;
}

// The logged runs of a stand-in, one per line.
inline std::vector<std::string> Runs(const std::string& stand_in) {
  std::vector<std::string> out;
  const std::string text = ReadText(stand_in + ".log");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// <dir>/svn: the real svn, except that a commit's "Committed revision"
// line never reaches the caller.
inline std::string ReceiptDroppingSvn(const std::string& dir) {
  const std::string path = dir + "/svn";
  WriteText(path,
            "#!/bin/sh\ncase \" $* \" in *' commit '*)\n"
            "  out=$(/usr/bin/svn \"$@\") || exit $?\n"
            "  printf '%s\\n' \"$out\" | grep -v '^Committed revision'; exit 0;;\nesac\n"
            "exec /usr/bin/svn \"$@\"\n",
            0755);
  return path;
}

// svnlook's output, or "error: " and its standard error.
inline std::string Look(const std::vector<std::string>& args) {
  Run r = Tool("svnlook", args);
  return r.code == 0 ? r.out : "error: " + r.err;
}

// A reader for tests that override what they need: contents and sizes
// fail, nothing is found, the head is 0.
class StubReader : public AppendReader {
 public:
  base::Result<CatResult> Cat(const base::Context&, const std::string&, const std::string&,
                              std::int64_t, const base::ByteSink&) const override {
    return base::Fail(base::Error::New("stub reader has no contents"));
  }
  base::Result<std::int64_t> FileSize(const base::Context&, const std::string&,
                                      const std::string& path, std::int64_t) const override {
    return base::Fail(base::Error::New("no size for " + path));
  }
  base::Result<StatResult> Stat(const base::Context&, const std::string&, const std::string&,
                                std::int64_t) const override {
    return StatResult{};
  }
  base::Result<std::int64_t> Youngest(const base::Context&, const std::string&) const override {
    return 0;
  }
};

}  // namespace torvex::mobileworker::testing
