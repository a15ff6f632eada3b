/*
 * Exercises the installer's admission against real files in a temporary directory, with no mock of
 * the gate or the file system. The fixture lays out an unprotected server, and each test adds one
 * obstacle, then uses Admit to see both the error and whether the operation ran. The harder cases
 * swap a file in mid-read, hold the gate from another process and kill a writer inside it. The
 * last test calls the configuration and restore checks directly.
 */
#include "internal/serverinstall/updater/archive_admission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"

namespace torvex::serverinstall::updater {
namespace {

class ArchiveAdmissionTest : public ::testing::Test {
 protected:
  // Leaves a server the admission accepts: each configured root exists and is empty of protection.
  // Refusals also calls this by hand between its cases.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("archive-admission-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    config_->SysconfDir = dir_ + "/etc";
    for (const char* d : {"etc", "act", "wc/admin/repositories", "repos/r1/hooks"}) {
      std::filesystem::create_directories(dir_ + "/" + d);
    }
    ::chmod((dir_ + "/act").c_str(), 0700);
    WriteConfig(config_->SysconfDir + "/server.json", dir_ + "/act");
  }
  void TearDown() override {
    // The hook is a global, so it is cleared here lest it act on the next test's files.
    archiveMetadataHook = nullptr;
    std::filesystem::remove_all(dir_);
  }
  // An empty repos stands for the fixture's own repository directory. The "other" member checks
  // that unknown members do no harm.
  void WriteConfig(const std::string& path, const std::string& activation,
                   const std::string& repos = "") {
    std::ofstream(path) << R"({"activation":{"root":")" << activation
                        << R"(","service_working_copy":")" << dir_ << R"(/wc"},)"
                        << R"("repositories":{"root":")" << (repos.empty() ? dir_ + "/repos" : repos)
                        << R"("},"other":{"x":1}})";
  }
  // The admission's error, and whether the operation ran.
  std::pair<std::string, bool> Admit() {
    // Set only inside the operation, which shows that a refusal came before it and not after. An
    // empty string in the result means no error.
    bool ran = false;
    Runner r = NewRunner(config_, nullptr, nullptr, out_, in_);
    base::Error err = r.withArchiveInstallAdmission(base::Background(), [&] {
      ran = true;
      return base::Error();
    });
    return {err ? err.text() : "", ran};
  }

  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  std::string dir_;
  std::ostringstream out_;
  std::istringstream in_;
};

TEST_F(ArchiveAdmissionTest, RunsInsideTheGateWhenNothingIsProtected) {
  // Covers both forms of a record without a policy: an explicit null and a missing member.
  std::ofstream(dir_ + "/wc/admin/repositories/a.json") << R"({"archive_policy": null, "id":"a"})";
  std::ofstream(dir_ + "/wc/admin/repositories/b.json") << R"({"id":"b"})";
  EXPECT_EQ(Admit(), std::make_pair(std::string(), true));
  std::filesystem::remove(config_->SysconfDir + "/server.json");
  EXPECT_EQ(Admit(), std::make_pair(std::string(), true)) << "no server.json: no gate, no checks";
}

// Each case starts from a fresh fixture, adds one obstacle and expects the message to start with
// the given text and the operation not to run.
TEST_F(ArchiveAdmissionTest, Refusals) {
  const std::string maint = ErrArchiveMaintenance.text();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // prefix
  } cases[] = {
      {"admission file", [&] { std::ofstream touch(dir_ + "/act/archive-admission"); },
       maint + ": " + dir_ + "/act/archive-admission"},
      {"admission directory", [&] { std::filesystem::create_directory(dir_ + "/act/archive-admission"); },
       maint + ": " + dir_ + "/act/archive-admission"},
      {"policy object",
       [&] { std::ofstream(dir_ + "/wc/admin/repositories/x.json") << R"({"archive_policy": {}})"; },
       maint + ": canonical repository x.json"},
      {"record link",
       [&] {
         // The link's target is a valid record with no policy, so only its being a link can cause
         // the refusal.
         std::ofstream(dir_ + "/r.json") << "{}";
         std::filesystem::create_symlink(dir_ + "/r.json", dir_ + "/wc/admin/repositories/x.json");
       },
       "unsafe archive install metadata " + dir_ + "/wc/admin/repositories/x.json"},
      {"record directory",
       [&] { std::filesystem::create_directory(dir_ + "/wc/admin/repositories/x.json"); },
       "unsafe archive install metadata " + dir_ + "/wc/admin/repositories/x.json"},
      {"record over 1 MiB",
       [&] {
         // The text is 1048576 characters plus 8 of JSON around them, just over the limit. The
         // size from lstat refuses it, hence the "unsafe" message and not the one for a read that
         // runs too long.
         std::ofstream(dir_ + "/wc/admin/repositories/x.json")
             << "{\"a\":\"" << std::string(1 << 20, 'x') << "\"}";
       },
       "unsafe archive install metadata " + dir_ + "/wc/admin/repositories/x.json"},
      {"record array", [&] { std::ofstream(dir_ + "/wc/admin/repositories/x.json") << " [1]"; },
       "archive install metadata must be a JSON object"},
      {"hooks marker", [&] { std::ofstream touch(dir_ + "/repos/r1/hooks/.torvex-archive-protection"); },
       maint + ": " + dir_ + "/repos/r1/hooks/.torvex-archive-protection"},
      {"hooks link",
       [&] {
         // The link leads to an existing directory, so following it would have been accepted as a
         // hooks directory.
         std::filesystem::remove_all(dir_ + "/repos/r1/hooks");
         std::filesystem::create_directory_symlink(dir_, dir_ + "/repos/r1/hooks");
       },
       "unsafe archive install directory " + dir_ + "/repos/r1/hooks"},
      {"repository link",
       [&] { std::filesystem::create_directory_symlink(dir_, dir_ + "/repos/r2"); },
       "unsafe repository entry r2"},
      {"root slash", [&] { WriteConfig(config_->SysconfDir + "/server.json", "/"); },
       "archive install paths must be absolute dedicated directories"},
      {"root relative", [&] { WriteConfig(config_->SysconfDir + "/server.json", "act"); },
       "archive install paths must be absolute dedicated directories"},
      {"root link",
       [&] {
         // The root itself is fine and only reached through a link, which the writer root check
         // refuses before the gate is used.
         std::filesystem::create_directory_symlink(dir_ + "/act", dir_ + "/actlink");
         WriteConfig(config_->SysconfDir + "/server.json", dir_ + "/actlink");
       },
       "archive install writer root: unsafe archive install directory " + dir_ + "/actlink"},
      // A server.json written before the first install names a root the
      // install has yet to make: refused, the operator writes it afterwards.
      {"root missing", [&] { WriteConfig(config_->SysconfDir + "/server.json", dir_ + "/none"); },
       "archive install writer root: lstat " + dir_ + "/none: No such file or directory"},
  };
  // The expected texts were built with this directory's name, but each case gets a new one. The
  // name is swapped in below; the make functions read dir_ when called and need no such care.
  const std::string first_dir = dir_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting over keeps one case's obstacle from causing the next one's refusal.
    TearDown();
    SetUp();
    c.make();
    auto [err, ran] = Admit();
    std::string want = c.error;
    // Replacing the first match is enough, as no expected text holds the directory twice.
    if (const std::size_t at = want.find(first_dir); at != std::string::npos) {
      want.replace(at, first_dir.size(), dir_);
    }
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    EXPECT_FALSE(ran);
    // Matching text would not prove that callers can recognise the error, so the wrapped error is
    // also tested against the sentinel.
    if (c.error.rfind(maint, 0) == 0) {
      Runner r = NewRunner(config_, nullptr, nullptr, out_, in_);
      base::Error e = r.withArchiveInstallAdmission(base::Background(), [] { return base::Error(); });
      EXPECT_TRUE(e.is(ErrArchiveMaintenance));
    }
  }
}

TEST_F(ArchiveAdmissionTest, InstallationStopRefusesEveryAction) {
  // The helper returns an error, so false means the stop was written.
  ASSERT_FALSE(storagewatch::testing::WriteInstallationStop(dir_ + "/act", storagewatch::testing::ValidInstallationStop()));
  auto [err, ran] = Admit();
  // The text must match in full, as check returns this error without adding a path.
  EXPECT_EQ(err, storagewatch::ErrInstallationStopped.text());
  EXPECT_FALSE(ran);
}

// Swaps the record in the gap between the lstat and the open, the one moment when the first
// examination no longer holds.
TEST_F(ArchiveAdmissionTest, RecordSwappedForAFifoIsRefusedAtOnce) {
  const std::string record = dir_ + "/wc/admin/repositories/x.json";
  std::ofstream(record) << "{}";
  archiveMetadataHook = [&](const std::string& path) {
    // The hook also fires for server.json, which must be left alone for the admission to get as
    // far as the record.
    if (path != record) return;
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const auto start = std::chrono::steady_clock::now();
  auto [err, ran] = Admit();
  EXPECT_EQ(err, "archive install metadata identity changed");
  EXPECT_FALSE(ran);
  // A blocking open of a FIFO with no writer would wait without end; 5 seconds tells that apart
  // from a prompt refusal.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A shared lock held by another process must make the admission give up at its 15 second limit
// without running the operation.
TEST_F(ArchiveAdmissionTest, WritersHoldingTheGateGiveTheDeadline) {
  const std::string lock = dir_ + "/act/.capacity-writers.lock";
  // The gate makes its own lock file.
  ASSERT_EQ(Admit(), std::make_pair(std::string(), true));
  // flock -s holds the lock as a writer would, and 20 seconds of sleep outlast the admission's
  // wait.
  base::Command hold;
  hold.path = "/usr/bin/flock";
  hold.args = {"-s", lock, "/bin/sleep", "20"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Result<base::Process> holder = hold.start(ctx);
  ASSERT_TRUE(holder);
  ::usleep(300 * 1000);
  const auto start = std::chrono::steady_clock::now();
  auto [err, ran] = Admit();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ran);
  EXPECT_NE(err.find("deadline"), std::string::npos) << err;
  // The window of 14 to 19 seconds brackets the 15 second limit and closes before the holder's 20
  // seconds are up, so the wait cannot have ended because the lock came free.
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(19));
  (void)holder->signal(SIGKILL);
  (void)holder->wait();
  cancel();
}

// A writer killed inside the gate leaves its marker: the admission refuses
// with the gate's message and never runs the operation.
TEST_F(ArchiveAdmissionTest, AKilledWritersMarkerRefuses) {
  // The writer needs a process of its own, since SIGKILL cannot be caught and lets no cleanup run.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    storagewatch::Gate gate{dir_ + "/act"};
    (void)gate.WithWriter(base::Background(), [] {
      ::raise(SIGKILL);
      return base::Error();
    });
    ::_exit(3);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of blocking, so a child stuck in the gate fails the test after 30 seconds rather
  // than hanging it.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the writer did not stop within 30 s";
    }
    ::usleep(10 * 1000);
  }
  // Proves that the child died inside the gate; had WithWriter returned, it would have exited with
  // 3.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto [err, ran] = Admit();
  EXPECT_FALSE(ran);
  // Only the start is compared, because the rest of the marker's name is not fixed.
  EXPECT_EQ(err.rfind("capacity writer did not acknowledge completion; administrator inspection "
                      "required: unconfirmed or invalid marker writer-",
                      0),
            0u)
      << err;
}

// Walks one pair of files through the outcomes in turn: unrelated target, same roots, moved roots,
// first install, then restore. Later steps reuse the files that earlier ones wrote.
TEST_F(ArchiveAdmissionTest, ConfigurationChanges) {
  Runner r = NewRunner(config_, nullptr, nullptr, out_, in_);
  const std::string installed = config_->SysconfDir + "/server.json";
  const std::string staged = dir_ + "/staged.json";
  // The candidate does not exist, so success shows that it is not opened for another target.
  EXPECT_FALSE(r.checkArchiveConfigurationChange("/etc/other.json", "/nonexistent"));
  std::filesystem::copy_file(installed, staged);
  base::Error same = r.checkArchiveConfigurationChange(installed, staged);
  EXPECT_FALSE(same) << same.text();
  WriteConfig(staged, dir_ + "/act", dir_ + "/repos2");
  // The extra "/./" checks that the target is cleaned before it is compared.
  base::Error moved = r.checkArchiveConfigurationChange(config_->SysconfDir + "/./server.json", staged);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.text(),
            "installer cannot change archive authority roots; a coordinated migration is required");
  // From empty to a value counts as a move too.
  std::ofstream(installed) << R"({"activation":{"root":")" << dir_ << R"(/act"}})";
  std::ofstream(staged) << R"({"activation":{"root":")" << dir_ << R"(/act","service_working_copy":")"
                        << dir_ << R"(/wc"}})";
  // The activation root is the same in both; only service_working_copy goes from absent to set.
  EXPECT_TRUE(r.checkArchiveConfigurationChange(installed, staged));
  // A first install: only the candidate's own checks.
  std::filesystem::remove(installed);
  // The same candidate that was refused above passes once there is no installed file to differ
  // from.
  EXPECT_FALSE(r.checkArchiveConfigurationChange(installed, staged));
  { std::ofstream touch(dir_ + "/act/archive-admission"); }
  // With the marker in place the candidate's own roots are checked and refused, even on a first
  // install.
  EXPECT_TRUE(r.checkArchiveConfigurationChange(installed, staged).is(ErrArchiveMaintenance));
  std::filesystem::remove(dir_ + "/act/archive-admission");

  // A rollback restoring a backup naming other roots.
  WriteConfig(installed, dir_ + "/act");
  // Only the repositories root differs from the installed file, which is enough to refuse the
  // restore.
  WriteConfig(staged, dir_ + "/act", dir_ + "/other");
  state::HistoryEntry entry;
  entry.files.push_back({installed, staged, true});
  base::Error restore = r.checkArchiveRestoreConfiguration(entry);
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore.text(),
            "installer cannot change archive authority roots; a coordinated migration is required");
  // With the same paths but no earlier file, the entry is skipped and the differing roots no
  // longer matter.
  entry.files[0].existed = false;
  EXPECT_FALSE(r.checkArchiveRestoreConfiguration(entry));
}

}  // namespace
}  // namespace torvex::serverinstall::updater
