/*
 * Tests URL joining and the fetch itself against a shell script that plays svn. The fixture writes
 * that script into a fresh temporary directory, and the script leaves its arguments and
 * environment there for the test to read back. An empty read of the args file therefore shows that
 * nothing was started. The cases cover the environment handed on, SSH refusals, the native route,
 * error texts, and how a timeout or a cancelled context ends a run.
 */
#include "internal/serverinstall/svnfetch/svn.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/command.hpp"
#include "base/files_testing.hpp"
#include "pkg/client/ssh.hpp"

namespace torvex::serverinstall::svnfetch {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// getline drops each newline, and a final newline adds no empty entry, so "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in svn in a temp dir that records its arguments and environment.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("svnfetch-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The stand-in runs `body` after recording.
  std::string Program(const std::string& body) {
    // The path is the same on each call, so a second Program() in one test replaces the first
    // script.
    const std::string path = dir_ + "/svn";
    EXPECT_TRUE(WriteText(path,
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ + "/args\nenv > " + dir_ +
                              "/env\n" + body + "\n",
                          0755));
    return path;
  }

  SVN Fetcher(const std::string& program, const std::string& url) {
    SVN f;
    // The padding makes each fetch depend on Cat trimming the program name before it looks it up.
    f.Program = "  " + program + " ";
    f.RepoURL = url;
    return f;
  }

  std::string dir_;
};

// Covers repeated slashes and outer spaces on either side, a path that is empty or only slashes,
// and an "@" that URL must leave alone because Cat adds the peg marker later.
TEST(SVNURL, Joining) {
  struct Case {
    std::string base;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"svn://h/rel///", "//channels/stable.json", "svn://h/rel/channels/stable.json"},
      {" https://h/rel ", " a/b ", "https://h/rel/a/b"},
      {"svn://h/rel/", "", "svn://h/rel"},
      {"svn://h/rel", "///", "svn://h/rel"},
      {"svn://h/rel", "logo@2x.png", "svn://h/rel/logo@2x.png"},
  };
  for (const Case& c : cases) {
    SVN f;
    f.RepoURL = c.base;
    EXPECT_EQ(f.URL(c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST_F(StandIn, HTTPSKeepsTheInstallersEnvironment) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("SVN_SSH", "rsh", 1);
  SVN f = Fetcher(Program("printf 'payload\\0bytes'"), "https://releases.example.org/r/");
  base::Result<std::string> got = f.Cat(base::Background(), "/x@5");
  ASSERT_TRUE(got) << got.error().text();
  // The length is given because a plain C string would end at the zero byte: 7 bytes, the zero and
  // 5 more make 13. This shows the capture is binary-clean.
  EXPECT_EQ(*got, std::string("payload\0bytes", 13));
  // The requested name "x@5" arrives as "x@5@", with its own "@" kept and the empty peg revision
  // added.
  EXPECT_EQ(Lines(ReadText(dir_ + "/args")),
            (std::vector<std::string>{"cat", "--non-interactive", "--no-auth-cache",
                                      "https://releases.example.org/r/x@5@"}));
  std::vector<std::string> env = Lines(ReadText(dir_ + "/env"));
  std::vector<std::string> own = base::CurrentEnvironment();
  // sh adds PWD, SHLVL and _ of its own; everything else is ours, unchanged.
  for (const std::string& entry : own) {
    if (entry.starts_with("PWD=") || entry.starts_with("SHLVL=") || entry.starts_with("_=")) continue;
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "LC_ALL=de_DE.UTF-8"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "SVN_SSH=rsh"), env.end());
}

TEST_F(StandIn, PinnedTransportSetsLocaleAndSVNSSH) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("SVN_SSH", "rsh", 1);
  SVN f = Fetcher(Program("printf ok"), "svn+ssh://releases.example.org/r");
  f.SSHIdentityFile = "/k/id";
  f.SSHKnownHosts = "/k/known";
  f.SSHPort = 2222;
  f.SSHHostName = "127.0.0.1";
  ASSERT_TRUE(f.Cat(base::Background(), "m.json"));
  std::vector<std::string> env = Lines(ReadText(dir_ + "/env"));
  // The pinned value must replace the inherited one. Finding both entries would leave it to svn's
  // libc which one counts.
  EXPECT_NE(std::find(env.begin(), env.end(), "LC_ALL=C.UTF-8"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "LC_ALL=de_DE.UTF-8"), env.end());
  // The expected text comes from the client library's own builder, so this checks that all four
  // settings reach it, not how the command is spelled.
  EXPECT_NE(std::find(env.begin(), env.end(),
                      "SVN_SSH=" + client::buildSSHCommand("/k/id", "/k/known", 2222, "127.0.0.1")),
            env.end());
}

TEST_F(StandIn, SSHWithoutAProfileStartsNothing) {
  const std::string program = Program("printf ok");
  // The second spelling shows that the scheme is recognised whatever its case.
  for (const std::string url : {"svn+ssh://h/r", "SVN+SSH://h/r"}) {
    SCOPED_TRACE(url);
    SVN f = Fetcher(program, url);
    base::Result<std::string> got = f.Cat(base::Background(), "channels/stable.json");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "SVN SSH transport requires a valid identity and pinned known_hosts profile");
  }
  // Any SSH setting alone asks for the whole profile, whatever the scheme.
  SVN f = Fetcher(program, "https://h/r");
  f.SSHPort = 22;
  EXPECT_FALSE(f.Cat(base::Background(), "x"));
  EXPECT_EQ(ReadText(dir_ + "/args"), "");
}

TEST_F(StandIn, NativeProgramReplacesSVNAndLeavesNothingBehind) {
  SVN f = Fetcher(Program("printf ok"), "svn://h/r");
  // A helper that cannot be started makes the fetch fail after its private directory was made,
  // which is when cleanup matters.
  f.NativeProgram = dir_ + "/no-such-helper";
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string because the setenv below may invalidate the pointer from getenv.
  const std::string saved_tmpdir = saved ? saved : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  base::Result<std::string> got = f.Cat(base::Background(), "x");
  // Restored before the first assertion, since a failed ASSERT returns at once and would leave
  // later tests with a removed TMPDIR. An unset variable is unset again, not set to empty.
  if (saved) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(got);
  // The 29 characters end at "fork", which leaves the wording after it free.
  EXPECT_EQ(got.error().text().substr(0, 29), "native SVN \"cat\" failed: fork") << got.error().text();
  EXPECT_EQ(ReadText(dir_ + "/args"), "");
  base::Result<std::vector<base::DirEntry>> left = base::ReadDir(dir_);
  ASSERT_TRUE(left);
  // TMPDIR pointed at dir_, so a leftover directory would show up here; 18 is the length of the
  // prefix.
  for (const base::DirEntry& e : *left) EXPECT_NE(e.name.substr(0, 18), "torvex-native-cat-");
}

TEST_F(StandIn, FailedRunsCarrySVNsMessage) {
  // The second echo adds a blank line to stderr, which must be trimmed off the reported message.
  SVN f = Fetcher(Program("echo 'svn: E160013: path not found' >&2\necho ' ' >&2\nexit 1"),
                  "svn://h/r");
  base::Result<std::string> got = f.Cat(base::Background(), "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "svn cat svn://h/r/nope: exit status 1: svn: E160013: path not found");

  f = Fetcher(Program("exit 3"), "svn://h/r");
  got = f.Cat(base::Background(), "nope");
  ASSERT_FALSE(got);
  // Without stderr text the message ends at the exit status, with no dangling colon.
  EXPECT_EQ(got.error().text(), "svn cat svn://h/r/nope: exit status 3");

  f = Fetcher(dir_ + "/missing-svn", "svn://h/r");
  got = f.Cat(base::Background(), "x");
  ASSERT_FALSE(got);
  // Only the prefix is fixed; the rest is the lookup's own wording.
  EXPECT_EQ(got.error().text().rfind("svn cat svn://h/r/x: ", 0), 0u) << got.error().text();
}

TEST_F(StandIn, TimeoutKillsTheWholeGroup) {
  // The shell waits on a background sleep that inherits its output pipes. Killing the shell alone
  // would leave that child running, and its pid is saved so the test can look for it.
  SVN f = Fetcher(Program("sleep 60 &\necho $! > " + dir_ + "/pid\nwait"), "svn://h/r");
  f.Timeout = std::chrono::milliseconds(300);
  base::Result<std::string> got = f.Cat(base::Background(), "slow");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "svn cat svn://h/r/slow: signal: killed");
  // The sleeping grandchild held the output. Its pipes closed while it was
  // being torn down; it ends up gone or a zombie. The bound only keeps a
  // survivor (sleep 60) from holding the test.
  std::string pid = ReadText(dir_ + "/pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  std::string state = "?";
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = ReadText("/proc/" + pid + "/stat");
    // The command name in parentheses may itself contain ")", so the last one is sought. In "412
    // (sleep) Z 1" it is at index 10 and the state letter at 12.
    const std::size_t close = stat.rfind(')');
    state = stat.empty() || close == std::string::npos ? "gone" : stat.substr(close + 2, 1);
    if (state == "gone" || state == "Z" || state == "X") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state == "gone" || state == "Z" || state == "X") << state;
}

TEST_F(StandIn, CallerContextEndsTheFetch) {
  // exec puts sleep in the shell's place, so no separate child is left to outlive it.
  SVN f = Fetcher(Program("exec sleep 60"), "svn://h/r");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the fetch starts, so the caller's context has to reach the run through the
  // derived one. The error must still name the URL.
  cancel();
  base::Result<std::string> got = f.Cat(ctx, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("svn cat svn://h/r/x: ", 0), 0u);
}

}  // namespace
}  // namespace torvex::serverinstall::svnfetch
