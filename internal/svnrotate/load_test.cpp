/*
 * Runs LoadGeneration against real Subversion repositories in a scratch directory. The fixture
 * makes a carrier with one revision and a source with four, and dumps the source; Load opens that
 * dump and runs with a useless PATH. The tests cover a whole swap, failures that must leave the
 * carrier unchanged, a carrier still blocked by an earlier run, and a process that exits at each
 * of several checkpoints and is then repeated. They need the Subversion tools, with svnadmin in
 * /usr/bin.
 */
#include "internal/svnrotate/load.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "internal/svnrotate/guard.hpp"
#include "internal/svnrotate/hooks.hpp"
#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::svnrotate {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

constexpr const char* kOwnHook = "#!/bin/sh\n# realm quota\nexit 0\n";
constexpr const char* kReason = "4f0c3a52-8f1e-4c55-9a4e-2b3d5e6f7a81";

// Sets PATH to nothing useful while alive, so that a tool found by name
// instead of by its absolute path fails the run.
class NoSearchPath {
 public:
  // saved_ copies the text before setenv runs, since setenv may invalidate the pointer that getenv
  // returned.
  NoSearchPath() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", "/nonexistent", 1);
  }
  ~NoSearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Differing revision counts, 1 for the carrier and 4 for the source, tell the tests which history
// a path holds.
class GenerationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::MakeRepo(carrier(), 1), "");
    // A hook that permits commits and has its own text, so the tests can tell it from kBlockHook.
    WriteText(carrier() + "/hooks/pre-commit", kOwnHook, 0755);
    // A hook that is a link, to see that copying keeps it a link.
    fs::create_symlink("/bin/true", carrier() + "/hooks/pre-lock");
    ASSERT_EQ(testing::MakeRepo(dir_ / "source", 4), "");
    testing::Run dump = testing::Tool("svnadmin", {"dump", "--quiet", dir_ / "source"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    WriteText(dumpPath(), dump.out, 0600);
  }
  // swapCheckpoint is process-wide, so a replacement must not reach the next test.
  void TearDown() override { swapCheckpoint = [](std::string_view) {}; }

  std::string carrier() const { return dir_ / "repos/carrier"; }
  std::string archive() const { return dir_ / "archive"; }
  std::string dumpPath() const { return dir_ / "load.dump"; }
  // Leaves SVNLook and SVN empty, so Validate has to derive them from the path of svnadmin.
  LoadConfig cfg() const {
    LoadConfig c;
    c.RepoPath = carrier();
    c.ArchiveDir = archive();
    c.SVNAdmin = "/usr/bin/svnadmin";
    return c;
  }
  base::Result<Meta> Load(const LoadConfig& c, const std::string& reason = kReason,
                          const std::string& dump = "") {
    base::Result<base::Fd> fd = base::OpenFile(dump.empty() ? dumpPath() : dump, O_RDONLY);
    if (!fd) return base::Fail(fd.error());
    // In force until LoadGeneration returns; the tests' own tools run outside this scope and can
    // still be found by name.
    NoSearchPath no_path;
    return LoadGeneration(c, fd->get(), reason, log_);
  }
  // The carrier as it was and nothing left in the archive but its lock.
  void ExpectUntouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(testing::Snapshot(carrier()), before);
    if (!fs::exists(archive())) return;
    for (const auto& entry : fs::directory_iterator(archive())) {
      EXPECT_EQ(entry.path().filename(), ".rotate.lock") << entry.path();
    }
  }

  testing::Scratch dir_;
  std::ostringstream log_;
};

TEST_F(GenerationLoad, DumpBecomesTheGenerationAndTheCarrierIsArchived) {
  const std::string carrier_uuid = *repoUUID(carrier());
  std::string prepared_at;
  LoadConfig c = cfg();
  c.Prepare = [&](const std::string& staged, const Meta& meta) {
    prepared_at = staged;
    // Written to the staged path and later read at the carrier's, which shows that the prepared
    // content was installed.
    WriteText(staged + "/conf/receipt", meta.NewUUID);
    return base::Error();
  };
  base::Result<Meta> got = Load(c);
  ASSERT_TRUE(got) << got.error().text();
  const Meta& m = *got;
  EXPECT_EQ(m.OldUUID, carrier_uuid);
  EXPECT_EQ(m.NewUUID, *repoUUID(carrier()));
  EXPECT_NE(m.NewUUID, *repoUUID(dir_ / "source")) << "the dump's UUID is ignored";
  EXPECT_EQ(m.OldHead, 1);
  EXPECT_EQ(m.Reason, kReason);
  EXPECT_EQ(m.ArchiveDir, archive() + "/" + m.Tag + ".svn");
  EXPECT_TRUE(m.DumpRange.empty());
  EXPECT_EQ(base::json::EncodeCompact(m)->find("dump_range"), std::string::npos);
  EXPECT_EQ(prepared_at.rfind(archive() + "/.load-work-", 0), 0u) << prepared_at;
  // The whole log is compared, so an added, missing or reordered line fails the test.
  EXPECT_EQ(log_.str(),
            "torvex-load-dump: maintenance: commits blocked (carrier head=r1)\n"
            "torvex-load-dump: writing carrier history manifest\n"
            "torvex-load-dump: building new generation from supplied dump\n"
            "torvex-load-dump: verifying new generation\n"
            "torvex-load-dump: done: new generation uuid=" +
                m.NewUUID + " (was carrier uuid=" + carrier_uuid + " r1); archive=" + m.ArchiveDir +
                "\n");

  // The new generation: the dump's history, the carrier's hooks, what the
  // prepare step wrote, open to commits.
  EXPECT_EQ(testing::Youngest(carrier()), "4\n");
  // Revision 4 has the same tree in both, so the dump's content arrived, not just its revision
  // count.
  EXPECT_EQ(testing::Tree(carrier(), "4"), testing::Tree(dir_ / "source", "4"));
  EXPECT_EQ(ReadText(carrier() + "/hooks/pre-commit"), kOwnHook);
  EXPECT_EQ(fs::read_symlink(carrier() + "/hooks/pre-lock"), "/bin/true");
  // The saved copy made while commits were blocked must not travel into the new generation.
  EXPECT_FALSE(fs::exists(carrier() + "/hooks/pre-commit.pre-rotate"));
  EXPECT_EQ(ReadText(carrier() + "/conf/receipt"), m.NewUUID);

  // The carrier: frozen with its history manifest and metadata.
  EXPECT_EQ(testing::Youngest(m.ArchiveDir), "1\n");
  EXPECT_EQ(ReadText(m.ArchiveDir + "/hooks/pre-commit"), kBlockHook);
  EXPECT_TRUE(fs::exists(m.ArchiveDir + "/FROZEN"));
  EXPECT_NE(ReadText(archive() + "/" + m.Tag + ".log.xml").find("revision=\"1\""),
            std::string::npos);
  Meta stored;
  ASSERT_FALSE(base::json::Decode(ReadText(archive() + "/" + m.Tag + ".meta.json"), stored));
  EXPECT_EQ(stored, m);
  // A real commit to the new generation must succeed, which it could not do behind the blocking
  // hook.
  EXPECT_EQ(testing::Tool("svnmucc", {"-m", "after", "put", "/dev/null",
                                      "file://" + carrier() + "/after"})
                .code,
            0);
}

TEST_F(GenerationLoad, FailuresLeaveTheCarrierAsItWas) {
  WriteText(dir_ / "bad.dump", "not a dump\n", 0600);
  struct Case {
    std::string name;
    std::function<void(LoadConfig&)> arrange;
    std::string dump;
    std::string prefix;  // of the error text
    std::string contains;
  };
  // The cases fail at different depths: in Validate, at the lock check, while loading the dump,
  // and in Prepare after the generation was built and verified.
  const std::vector<Case> cases = {
      {"bare svnadmin", [](LoadConfig& c) { c.SVNAdmin = "svnadmin"; }, "",
       "svnadmin must be an absolute path, got \"svnadmin\"", ""},
      {"not a repository", [&](LoadConfig& c) { c.RepoPath = dir_ / "repos"; }, "",
       dir_ / "repos" + " does not look like an SVN repository: ", ""},
      {"rejected dump", [](LoadConfig&) {}, dir_ / "bad.dump", "svnadmin load: ", "svnadmin"},
      {"failing prepare",
       [](LoadConfig& c) {
         c.Prepare = [](const std::string&, const Meta&) { return base::Error::New("disk full"); };
       },
       "", "prepare new generation: disk full", ""},
      {"an svn lock",
       [&](LoadConfig&) {
         // This lock stays on the carrier, which all cases share, so a case placed after it would
         // meet the lock check too.
         testing::Run locked = testing::Tool(
             "svn", {"lock", "--non-interactive", "-m", "mine", "file://" + carrier() + "/dir/f1"});
         ASSERT_EQ(locked.code, 0) << locked.err;
       },
       "", "active locks present on carrier repository; close them or pass -break-locks:\n",
       "Path: /dir/f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadConfig config = cfg();
    c.arrange(config);
    // Taken after arrange, because locking a file changes the carrier as well.
    const auto before = testing::Snapshot(carrier());
    base::Result<Meta> got = Load(config, kReason, c.dump);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind(c.prefix, 0), 0u) << got.error().text();
    // An empty string is found at position 0, so cases without a contains text pass this check.
    EXPECT_NE(got.error().text().find(c.contains), std::string::npos) << got.error().text();
    EXPECT_EQ(ReadText(carrier() + "/hooks/pre-commit"), kOwnHook);
    ExpectUntouched(before);
  }
}

TEST_F(GenerationLoad, CarrierLeftBlockedByACrashIsRefused) {
  // What a load killed while building leaves: the blocking hook over the
  // saved one, no journal.
  ASSERT_TRUE(installBlockHook(carrier()));
  // With no journal there is no swap to finish, so the load is refused, and the saved hook must
  // survive.
  base::Result<Meta> got = Load(cfg());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("already exists (crashed rotation?); resolve manually"),
            std::string::npos)
      << got.error().text();
  EXPECT_EQ(ReadText(carrier() + "/hooks/pre-commit"), kBlockHook);
  EXPECT_EQ(ReadText(carrier() + "/hooks/pre-commit.pre-rotate"), kOwnHook);
}

TEST_F(GenerationLoad, KilledAfterEachCheckpointTheSameOperationFinishes) {
  for (const char* step :
       {"prepared", "archived", "installed", "artifacts", "metadata", "frozen"}) {
    SCOPED_TRACE(step);
    testing::Scratch dir;
    const std::string repo = dir / "repos/carrier";
    ASSERT_EQ(testing::MakeRepo(repo, 1), "");
    WriteText(repo + "/hooks/pre-commit", kOwnHook, 0755);
    LoadConfig c = cfg();
    c.RepoPath = repo;
    c.ArchiveDir = dir / "archive";
    const std::string carrier_uuid = *repoUUID(repo);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // fork gives the child its own copy of this variable, so the parent's stays unchanged. _exit
      // runs no destructors or exit handlers, as in a kill, and status 9 differs from the 0 of a
      // completed run.
      swapCheckpoint = [step](std::string_view at) {
        if (at == step) ::_exit(9);
      };
      (void)Load(c);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the child reached the checkpoint";

    // A load with another reason must not finish this swap. The repeat below then succeeds, so the
    // refusal left the journal usable.
    if (std::string_view(step) == "prepared") {
      base::Result<Meta> foreign = Load(c, "0b7e2d7c-51f3-4c1a-9a43-7d1f1e8c2b90");
      ASSERT_FALSE(foreign);
      EXPECT_NE(foreign.error().text().find("prepared swap belongs to another operation"),
                std::string::npos)
          << foreign.error().text();
    }
    // The repeat never reads its dump: this one would not load.
    WriteText(dir / "garbage.dump", "not a dump", 0600);
    base::Result<Meta> again = Load(c, kReason, dir / "garbage.dump");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->OldUUID, carrier_uuid);
    EXPECT_EQ(again->NewUUID, *repoUUID(repo));
    // The 4 comes from the good dump the child loaded before it stopped.
    EXPECT_EQ(testing::Youngest(repo), "4\n");
    EXPECT_EQ(ReadText(repo + "/hooks/pre-commit"), kOwnHook);
    EXPECT_EQ(ReadText(again->ArchiveDir + "/hooks/pre-commit"), kBlockHook);
    EXPECT_TRUE(fs::exists(again->ArchiveDir + "/FROZEN"));
    Meta stored;
    ASSERT_FALSE(base::json::Decode(
        ReadText(c.ArchiveDir + "/" + again->Tag + ".meta.json"), stored));
    EXPECT_EQ(stored, *again);
  }
}

}  // namespace
}  // namespace torvex::svnrotate
