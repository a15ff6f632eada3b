/*
 * Runs InspectLockGuards, InstallLockGuards and CheckLockGuardExecutable against a repository that
 * svnadmin creates in a temporary directory. Small shell scripts play the worker, so a test
 * chooses the handshake's output and exit status by choosing a script body. The fixture's
 * repository starts with neither hook in place. Inspect gives the reported state of both hooks and
 * Link the raw symlink text, which together tell a hook left alone from one that was rewritten.
 */
#include "pkg/repoworker/lock_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

// A stand-in hook target whose handshake is the script body.
std::string Script(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  WriteText(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class LockGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lock-guard-test-");
    repo_ = dir_ + "/repo";
    ASSERT_EQ(testing::RunTool(testing::kSvnadmin, {"create", repo_}).exit_code, 0);
    // The doubled backslash reaches the shell as \n, which its printf turns into the line end that
    // the handshake needs.
    worker_ = Script(dir_, "worker", "printf 'torvex.lock-force-guard/v2\\n'");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<LockGuardStatus> Inspect() {
    // A failed inspection is recorded and gives an empty list, so the caller's comparison with
    // States fails as well.
    base::Result<std::vector<LockGuardStatus>> got = InspectLockGuards(repo_, worker_);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<LockGuardStatus>{};
  }
  // The order is part of the expectation: pre-lock first, then pre-unlock, as the indexing in the
  // foreign hook test also assumes.
  static std::vector<LockGuardStatus> States(const std::string& lock, const std::string& unlock) {
    return {{"pre-lock", lock}, {"pre-unlock", unlock}};
  }
  std::string Link(const std::string& hook) {
    std::error_code ec;
    // With the error code overload a missing hook or one that is no link gives an empty string
    // instead of throwing.
    return std::filesystem::read_symlink(repo_ + "/hooks/" + hook, ec).string();
  }

  std::string dir_;
  std::string repo_;
  std::string worker_;
};

TEST_F(LockGuardTest, FreshRepositoryGainsBothGuardsAndASecondInstallChangesNothing) {
  EXPECT_EQ(Inspect(), States("missing", "missing"));
  ASSERT_FALSE(InstallLockGuards(repo_, worker_));
  EXPECT_EQ(Inspect(), States("installed", "installed"));
  // The link must hold the worker's absolute path as it was passed in, not just lead to the same
  // file.
  EXPECT_EQ(Link("pre-lock"), worker_);
  EXPECT_EQ(Link("pre-unlock"), worker_);
  EXPECT_TRUE(std::filesystem::exists(repo_ + "/hooks/.torvex-lock-guards.lock"));
  // An Error tests true when it carries a failure, so ASSERT_FALSE means success: links already in
  // place are no obstacle to a second run.
  ASSERT_FALSE(InstallLockGuards(repo_, worker_));
  EXPECT_EQ(Inspect(), States("installed", "installed"));

  // The JSON form the operator's command prints.
  base::Result<std::string> json = base::json::EncodeCompact(Inspect()[0]);
  EXPECT_EQ(*json, R"({"hook":"pre-lock","state":"installed"})");
}

TEST_F(LockGuardTest, ForeignHooksArePreservedAndStopTheInstallation) {
  // An administrator's script, and links that reach the worker by another
  // path, are all foreign.
  struct Case {
    std::string hook;
    std::function<void(const std::string&)> plant;
  };
  // Resolved from repo/hooks, ../../worker climbs to the temporary directory and reaches the real
  // worker, yet the link text differs from worker_.
  const std::string relative = "../../" + std::filesystem::path(worker_).filename().string();
  const std::vector<Case> cases = {
      {"pre-lock", [](const std::string& p) { WriteText(p, "#!/bin/sh\nexit 0\n"); }},
      {"pre-unlock", [&](const std::string& p) { ASSERT_EQ(::symlink(relative.c_str(), p.c_str()), 0); }},
      {"pre-unlock",
       [&](const std::string& p) {
         // Absolute this time, but with a detour: for a directory /tmp/x the target is
         // /tmp/x/../x/worker, the same file under another spelling.
         const std::string dotted = dir_ + "/../" + std::filesystem::path(dir_).filename().string() + "/worker";
         ASSERT_EQ(::symlink(dotted.c_str(), p.c_str()), 0);
       }},
      {"pre-lock", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    // Each case starts with no hooks, since one planted by the case before would stop the
    // installation for the wrong reason. On a symlink remove_all deletes the link, not its target.
    std::filesystem::remove_all(repo_ + "/hooks/pre-lock");
    std::filesystem::remove_all(repo_ + "/hooks/pre-unlock");
    const std::string path = repo_ + "/hooks/" + c.hook;
    c.plant(path);
    // Stays empty for the script and the directory, which have no link text to compare afterwards.
    const std::string before = std::filesystem::is_symlink(path) ? Link(c.hook) : "";
    EXPECT_EQ(InstallLockGuards(repo_, worker_).text(),
              "preserving existing " + c.hook + ": explicit hook integration required");
    const std::string other = c.hook == "pre-lock" ? "pre-unlock" : "pre-lock";
    // symlink_status does not follow links, so even a dangling one would be noticed. With
    // pre-unlock foreign and pre-lock free, this fails if the installer links the first hook
    // before it has looked at the second.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(repo_ + "/hooks/" + other)))
        << "nothing linked beside a foreign " << c.hook;
    if (!before.empty()) {
      EXPECT_EQ(Link(c.hook), before);
    }
    // Index 0 is pre-lock and 1 is pre-unlock, the order States spells out.
    EXPECT_EQ(Inspect()[c.hook == "pre-lock" ? 0 : 1].State, "foreign");
  }
}

TEST_F(LockGuardTest, RepositoryAndExecutableShapesAreChecked) {
  struct Case {
    std::string name;
    std::function<std::string()> repository;  // prepared path
    std::string want;
  };
  const std::vector<Case> cases = {
      {"relative", [] { return std::string("repo"); },
       "lock guards require an absolute SVN repository"},
      {"no format",
       [&] {
         // This directory has db but no format, and the next case has format but no db, so each
         // half of the repository check is tried alone.
         std::filesystem::create_directories(dir_ + "/nf/db");
         return dir_ + "/nf";
       },
       "lock guards require an absolute SVN repository"},
      {"no db",
       [&] {
         WriteText(dir_ + "/nd/format", "7\n");
         return dir_ + "/nd";
       },
       "lock guards require an absolute SVN repository"},
      {"hooks link",
       [&] {
         // Changes the fixture's own repository for the rest of the test, so a later case that
         // needs real hooks could not use repo_.
         std::filesystem::rename(repo_ + "/hooks", dir_ + "/real-hooks");
         std::filesystem::create_directory_symlink(dir_ + "/real-hooks", repo_ + "/hooks");
         return repo_;
       },
       "lock guard repository and hooks must be real directories"},
  };
  for (const Case& c : cases) {
    // Called once and the path reused for both functions: the preparation has side effects, and
    // the rename in the last case would fail a second time.
    const std::string path = c.repository();
    EXPECT_EQ(InspectLockGuards(path, worker_).error().text(), c.want) << c.name;
    EXPECT_EQ(InstallLockGuards(path, worker_).text(), c.want) << c.name;
  }
  // A relative executable is refused before the repository is looked at.
  EXPECT_EQ(InspectLockGuards("nowhere", "torvex-worker").error().text(),
            "lock guard executable must be absolute");
}

TEST_F(LockGuardTest, HandshakeAcceptsOnlyTheExactLine) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The first four bodies each spoil one thing: the version, the number of lines, the line end or
  // the exit status. The last prints the right line to a caller passing the right argument and
  // then adds another line.
  const std::vector<Case> refused = {
      {"other", "printf 'torvex.lock-force-guard/v1\\n'"},
      {"twice", "printf 'torvex.lock-force-guard/v2\\ntorvex.lock-force-guard/v2\\n'"},
      {"no newline", "printf 'torvex.lock-force-guard/v2'"},
      {"non-zero", "printf 'torvex.lock-force-guard/v2\\n'; exit 3"},
      {"extra output", "[ \"$1\" = --lock-guard-version ] || exit 1; [ $# = 1 ] || exit 1; "
                           "printf 'torvex.lock-force-guard/v2\\n'; echo noise"},
  };
  for (const Case& c : refused) {
    // The element's offset in the vector numbers the scripts h-0 to h-4, which keeps spaces in the
    // case names out of the paths.
    const std::string exe = Script(dir_, "h-" + std::to_string(&c - refused.data()), c.body);
    EXPECT_EQ(CheckLockGuardExecutable(exe).text(),
              "worker does not support the lock guard protocol")
        << c.name;
    // Installation makes the same check itself, so callers need not run CheckLockGuardExecutable
    // first. The inspection after the loop shows that no refused target left a hook behind.
    EXPECT_EQ(InstallLockGuards(repo_, exe).text(),
              "worker does not support the lock guard protocol")
        << c.name;
  }
  EXPECT_EQ(Inspect(), States("missing", "missing"));
  // The line is printed only when --lock-guard-version is the sole argument; otherwise the &&
  // chain ends non-zero with no output. Acceptance therefore pins down how the target is called.
  ASSERT_FALSE(CheckLockGuardExecutable(
      Script(dir_, "argcheck",
             "[ \"$1\" = --lock-guard-version ] && [ $# = 1 ] && "
             "printf 'torvex.lock-force-guard/v2\\n'")));

  WriteText(dir_ + "/plain", "#!/bin/sh\n");
  ::chmod((dir_ + "/plain").c_str(), 0644);
  EXPECT_EQ(CheckLockGuardExecutable(dir_ + "/plain").text(),
            "lock guard target must be an executable file");
  // A directory can carry execute permission, so looking at the mode alone would not refuse it.
  EXPECT_EQ(CheckLockGuardExecutable(dir_).text(), "lock guard target must be an executable file");
  // A missing target keeps its not-exist error, so callers can tell it from a file of the wrong
  // kind.
  EXPECT_TRUE(CheckLockGuardExecutable(dir_ + "/missing").is(base::ErrNotExist));
  EXPECT_EQ(CheckLockGuardExecutable("worker").text(), "lock guard executable must be absolute");
}

// The ten-second bound: a target that hangs is stopped and refused.
TEST_F(LockGuardTest, HandshakeThatHangsIsStoppedAndRefused) {
  // The right line follows the sleep, so without the time limit this script would be accepted
  // after thirty seconds.
  const std::string exe = Script(dir_, "slow", "sleep 30; printf 'torvex.lock-force-guard/v2\\n'");
  EXPECT_EQ(CheckLockGuardExecutable(exe).text(),
            "worker does not support the lock guard protocol");
}

}  // namespace
}  // namespace torvex::repoworker
