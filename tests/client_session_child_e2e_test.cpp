// The session child roles of the built torvex-client-entry, run directly
// as the supervisor runs them: an empty environment, the gate on descriptor
// 3, and a stand-in for svnserve or the worker that shows how it was
// started.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "base/command.hpp"
#include "base/files.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Set by the build as a string literal, so the tests run the program at that path and do not
// search PATH.
constexpr const char* kEntry = TORVEX_CLIENT_ENTRY_PATH;
// Written in lower case because the role compares strictly: the refusal table turns the last 5
// into an upper-case A and expects status 64 for it.
constexpr const char* kClientId = "11111111-2222-4333-8444-555555555555";
// 64 lower-case hex characters. A released child needs the same text twice, as an argument and as
// the bytes on descriptor 3.
constexpr const char* kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class SessionChildE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("session-child-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // Prints its arguments one per line, then its environment, its working
    // directory and the signals it ignores.
    WriteText(dir_ + "/show", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"arg $a\"; done\n"
                              "env | sed 's/^/env /'\necho \"cwd $(pwd)\"\n"
                              "sed -n 's/^SigIgn:[[:space:]]*/ignored /p' /proc/$$/status\nexit 7\n",
              0755);
    fs::create_directories(dir_ + "/root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The role with `args`; `gate` is written into descriptor 3 and closed,
  // none leaves descriptor 3 out.
  Outcome Run(const std::vector<std::string>& args, const std::optional<std::string>& gate) {
    base::Command cmd;
    cmd.path = kEntry;
    cmd.args = args;
    // Declared outside the if so that the read end stays open until RunCommand returns; the
    // mapping below holds only the raw descriptor number.
    std::optional<base::Pipe> pipe;
    if (gate) {
      pipe.emplace(*base::MakePipe());
      // The gate is written before the child exists. That cannot block, since 64 bytes fit easily
      // in an empty pipe. A true return value means an error, hence EXPECT_FALSE.
      EXPECT_FALSE(base::WriteAll(pipe->write.get(), *gate));
      // With the write end closed, a child that has read 63 bytes sees the end of the pipe. Left
      // open here, it would keep that child waiting for the 64th byte.
      EXPECT_FALSE(pipe->write.close());
      cmd.extra_fds = {base::FdMapping{3, pipe->read.get()}};
    }
    return RunCommand(cmd);
  }

  // Argument order is role, program, root, then the tail: client id, nonce and optionally the word
  // read-only. Cases with a bad program or root spell out the whole list instead.
  std::vector<std::string> Svn(std::vector<std::string> tail) const {
    std::vector<std::string> args = {"--session-child", dir_ + "/show", dir_ + "/root"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
  std::vector<std::string> Vadir(std::vector<std::string> tail) const {
    std::vector<std::string> args = {"--vadir-session-child", dir_ + "/show",
                                     dir_ + "/server.json"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  std::string dir_;
};

// Two exit statuses are kept apart. 69 means the arguments were well formed but the gate was
// absent, short or different; 64 means the arguments were refused. Each 64 case supplies the
// correct nonce on descriptor 3, so the gate cannot be the cause.
TEST_F(SessionChildE2E, RefusalsBeforeAnythingRuns) {
  const std::string nonce = kNonce;
  // `gate` is passed to Run() unchanged: nullopt starts the child without descriptor 3, which
  // differs from a pipe holding the wrong bytes.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> gate;
    int status;
  } cases[] = {
      {"no descriptor 3", Svn({kClientId, nonce}), std::nullopt, 69},
      {"63 gate bytes", Svn({kClientId, nonce}), nonce.substr(0, 63), 69},
      {"wrong nonce", Svn({kClientId, nonce}), std::string(64, 'a'), 69},
      {"vadir wrong nonce", Vadir({kClientId, nonce}), std::string(64, 'a'), 69},
      {"vadir no descriptor 3", Vadir({kClientId, nonce}), std::nullopt, 69},
      {"upper-case client id", Svn({"11111111-2222-4333-8444-55555555555A", nonce}), nonce, 64},
      {"vadir upper-case client id", Vadir({"11111111-2222-4333-8444-55555555555A", nonce}), nonce,
       64},
      {"braced client id", Svn({"{11111111-2222-4333-8444-555555555555}", nonce}), nonce, 64},
      {"too few", Svn({kClientId}), nonce, 64},
      {"sixth not read-only", Svn({kClientId, nonce, "readonly"}), nonce, 64},
      {"too many", Svn({kClientId, nonce, "read-only", "x"}), nonce, 64},
      {"vadir read-only", Vadir({kClientId, nonce, "read-only"}), nonce, 64},
      {"relative svnserve", {"--session-child", "show", dir_ + "/root", kClientId, nonce}, nonce,
       64},
      {"relative root", {"--session-child", dir_ + "/show", "root", kClientId, nonce}, nonce, 64},
      {"root with LF", {"--session-child", dir_ + "/show", dir_ + "/root\n", kClientId, nonce},
       nonce, 64},
      {"svnserve with CR", {"--session-child", dir_ + "/show\r", dir_ + "/root", kClientId, nonce},
       nonce, 64},
      {"relative worker", {"--vadir-session-child", "show", dir_ + "/server.json", kClientId, nonce},
       nonce, 64},
      {"config with LF",
       {"--vadir-session-child", dir_ + "/show", dir_ + "/server.json\n", kClientId, nonce}, nonce,
       64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Run(c.args, c.gate);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");  // the stand-in never ran
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(SessionChildE2E, ReleasedChildrenBecomeTheirServer) {
  // The entry ignores SIGPIPE, and so does the supervisor that starts the
  // child; the served program gets the default back.
  ::signal(SIGPIPE, SIG_IGN);
  Outcome svn = Run(Svn({kClientId, kNonce, "read-only"}), std::string(kNonce));
  EXPECT_EQ(svn.status, 7) << svn.err;
  EXPECT_EQ(svn.out, "arg " + dir_ + "/show\narg -t\narg --tunnel-user\narg " + kClientId +
                         "\narg -r\narg " + dir_ + "/root\narg -R\n"
                         "env LC_CTYPE=C.UTF-8\nenv PWD=" + dir_ + "/root\ncwd " + dir_ +
                         "/root\nignored 0000000000000000\n");
  // Without the third tail argument the server must not get -R, the switch that makes svnserve
  // read-only.
  Outcome writable = Run(Svn({kClientId, kNonce}), std::string(kNonce));
  EXPECT_EQ(writable.status, 7);
  EXPECT_EQ(writable.out.find("arg -R"), std::string::npos);

  // The large-file child keeps its working directory and passes no
  // environment.
  Outcome vadir = Run(Vadir({kClientId, kNonce}), std::string(kNonce));
  EXPECT_EQ(vadir.status, 7) << vadir.err;
  // The working directory is the test's own, and PWD is the only variable, unlike the svn role
  // with its LC_CTYPE.
  EXPECT_EQ(vadir.out, "arg " + dir_ + "/show\narg vadir-v1\narg -config\narg " + dir_ +
                           "/server.json\narg " + kClientId + "\nenv PWD=" +
                           fs::current_path().string() + "\ncwd " + fs::current_path().string() +
                           "\nignored 0000000000000000\n");

  // A root that is not a directory, a server that cannot be executed.
  Outcome no_root = Run({"--session-child", dir_ + "/show", dir_ + "/missing", kClientId, kNonce},
                        std::string(kNonce));
  // Both start failures exit with 70, so the prefix on stderr tells them apart. Only the prefix is
  // compared; the text after it is left open.
  EXPECT_EQ(no_root.status, 70);
  EXPECT_TRUE(no_root.err.starts_with("torvex-client-entry child directory: ")) << no_root.err;
  // The root is valid here, so the directory change succeeds and the failure comes from the exec.
  Outcome no_exec = Run({"--session-child", dir_ + "/missing", dir_ + "/root", kClientId, kNonce},
                        std::string(kNonce));
  EXPECT_EQ(no_exec.status, 70);
  EXPECT_TRUE(no_exec.err.starts_with("torvex-client-entry child exec: ")) << no_exec.err;
  Outcome no_worker = Run(
      {"--vadir-session-child", dir_ + "/missing", dir_ + "/server.json", kClientId, kNonce},
      std::string(kNonce));
  EXPECT_EQ(no_worker.status, 70);
  EXPECT_TRUE(no_worker.err.starts_with("torvex-client-entry Vadir child exec: "))
      << no_worker.err;
}

}  // namespace
}  // namespace torvex::e2e
