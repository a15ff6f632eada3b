// The built torvex-rotate against real FSFS repositories, a fixture
// configuration and a real gate root: crashes at every step of the swap,
// commits racing a rotation, refusals that must change nothing, and the
// command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "internal/svnrotate/guard.hpp"
#include "internal/svnrotate/hooks.hpp"
#include "internal/svnrotate/journal.hpp"
#include "internal/svnrotate/rotate.hpp"
#include "internal/svnrotate/svn_testing.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
namespace rt = svnrotate::testing;

// A line the child writes into the FIFO `path`, waited for within the
// bound: opened without blocking, so a child that never opens it cannot
// hold the test.
void ReadFifo(const std::string& path, const std::string& what) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK);
  // A failed ASSERT returns from this helper alone; the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(fd) << fd.error().text();
  base::Result<std::string> line = base::testing::ReadWithin(fd->get(), '\n', what);
  ASSERT_TRUE(line) << line.error().text();
}
using rt::ReadText;
using Outcome = rt::Run;
using rt::WriteText;

constexpr const char* kRotate = TORVEX_ROTATE_PATH;
// This hook exits 0 and so lets commits through. Its text serves as a marker: after a swap the new
// generation must carry exactly these bytes, while the archived one carries the block hook.
constexpr const char* kOwnHook = "#!/bin/sh\n# realm quota\nexit 0\n";
// The complete standard output expected of a run that finishes an interrupted swap and then finds
// nothing else to do.
constexpr const char* kRecovered = "torvex-rotate: interrupted generation recovered\n";

// The harness's server (configuration, gate root) with a hot repository at
// r4 beside an archive directory.
class RotateE2E : public e2e::WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // When the harness has skipped or failed, its directory and configuration cannot be relied on,
    // so no repository is built on them.
    if (IsSkipped() || HasFatalFailure()) return;
    Prepare();
  }

  // A fresh hot repository with its own pre-commit hook and configuration,
  // and no archive directory.
  void Prepare() {
    fs::remove_all(dir_ + "/repos");
    fs::remove_all(archive());
    // The revisions are dated from 48 hours ago, which is what the dry run later reports as an age
    // of 2 days. MakeRepo answers with an error text, empty on success.
    ASSERT_EQ(rt::MakeRepo(repo(), 4, 200, base::Clock::SystemNow().add(-std::chrono::hours(48))),
              "");
    WriteText(repo() + "/hooks/pre-commit", kOwnHook, 0755);
    WriteText(repo() + "/conf/svnserve.conf", "[general]\nanon-access = none\n", 0644);
  }

  std::string repo() const { return (dir_ + "/repos/hot"); }
  std::string archive() const { return (dir_ + "/archive"); }
  std::string config() const { return (dir_ + "/etc/server.json"); }
  // With an age limit of 100,000 days a two-day-old repository never comes due by age. A run with
  // these arguments therefore rotates only when a test adds -force or a small -size. Tests append
  // their own options after these.
  std::vector<std::string> Base() const {
    return {"-config", config(), "-repo", repo(), "-archive", archive(), "-age-days", "100000"};
  }

  Outcome Command(std::vector<std::string> args) { return rt::Tool(kRotate, args); }
  Outcome Command(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return rt::Tool(kRotate, base);
  }

  // Commits one new file through the hooks; its outcome.
  Outcome CommitFile(const std::string& name) {
    return rt::Tool("svnmucc", {"-m", name, "--non-interactive", "put", "/dev/null",
                                "file://" + repo() + "/" + name});
  }

  std::vector<std::string> WorkDirectories() const {
    std::vector<std::string> out;
    // A directory iterator throws on a path that does not exist, and Prepare leaves the archive
    // directory out, so its absence counts as no work directories.
    if (!fs::exists(archive())) return out;
    for (const auto& entry : fs::directory_iterator(archive())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".rotate-work-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // The repositories and the archive directory, the rotate lock file
  // excepted (the gate root keeps its own writer bookkeeping).
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> s = rt::Snapshot((dir_ + "/repos"));
    if (fs::exists(archive())) {
      // Paths in a snapshot begin with a slash, so the prefix gives keys such as
      // archive/.rotate.lock. It also keeps archive entries apart from those under repos, where
      // the same relative path could occur.
      for (const auto& [path, what] : rt::Snapshot(archive())) s["archive" + path] = what;
    }
    s.erase("archive/.rotate.lock");
    return s;
  }

  // After a finished swap: both generations verify, r1 is the old HEAD, the
  // archived generation keeps its history frozen, and the artefacts and
  // metadata are the journal's.
  void ExpectSwapped(const svnrotate::swapRecord& journal, const std::string& old_tree) {
    // The journal passed in was read before recovery ran. The outcome is therefore held against
    // what the interrupted rotation had planned, not against something the recovering run wrote
    // itself.
    const svnrotate::Meta& m = journal.meta;
    EXPECT_EQ(rt::Tool("svnadmin", {"verify", "--quiet", repo()}).code, 0);
    EXPECT_EQ(rt::Tool("svnadmin", {"verify", "--quiet", m.ArchiveDir}).code, 0);
    EXPECT_EQ(rt::Youngest(repo()), "1\n");
    // The caller read old_tree at r4 before the rotation. The new generation has just r1, and that
    // one revision must show the same tree.
    EXPECT_EQ(rt::Tree(repo(), "1"), old_tree);
    EXPECT_EQ(*svnrotate::repoUUID(repo()), m.NewUUID);
    EXPECT_EQ(rt::Youngest(m.ArchiveDir), "4\n");
    EXPECT_EQ(*svnrotate::repoUUID(m.ArchiveDir), m.OldUUID);
    EXPECT_NE(ReadText(m.ArchiveDir + "/FROZEN").find("Head: r4\n"), std::string::npos);
    EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit"), kOwnHook);
    EXPECT_EQ(ReadText(m.ArchiveDir + "/hooks/pre-commit"), svnrotate::kBlockHook);
    // The journal maps each artefact's file name to its SHA-256. Hashing the files again in the
    // archive directory shows that they arrived there whole and under their planned names.
    for (const auto& [name, hash] : journal.Artifacts) {
      EXPECT_EQ(base::Sha256Hex(ReadText(archive() + "/" + name)), hash) << name;
    }
    // Decode returns an error, so false means success. The stored metadata is compared as a whole
    // with the journal's, which catches a field lost or altered on the way to disk.
    svnrotate::Meta stored;
    ASSERT_FALSE(base::json::Decode(ReadText(archive() + "/" + m.Tag + ".meta.json"), stored));
    EXPECT_EQ(stored, m);
    // A finished swap leaves neither a work directory nor a journal. A journal left behind would
    // make the next run take the swap for an interrupted one.
    EXPECT_EQ(WorkDirectories(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(svnrotate::swapPath(repo(), archive())));
  }

};

// Runs Rotate in a child that stops at `step` and is killed there.
void KillRotationAt(const std::string& step, const svnrotate::Config& cfg) {
  // The pipe tells the parent that the child stands at the wanted step. The parent closes its own
  // write end after the fork; otherwise it would see no end of file if the child exited without
  // writing.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child enters a process group of its own, so the kill on the negative pid also takes any
  // svn tool it has started. The second kill, on the plain pid, covers a child that has not yet
  // got as far as setpgid.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::setpgid(0, 0);
    // The hook is set after the fork and so exists in the child alone; later rotations in the
    // parent are not stopped by it. At the wanted step it writes one byte and then pauses forever,
    // which leaves the disk exactly as that step found it.
    svnrotate::swapCheckpoint = [&](std::string_view at) {
      if (at != step) return;
      (void)!::write(fds[1], "k", 1);
      for (;;) ::pause();
    };
    std::ostringstream log;
    (void)svnrotate::Rotate(cfg, "forced", log);
    ::_exit(3);  // never reached the checkpoint
  }
  ::close(fds[1]);
  base::Result<std::string> reached =
      base::testing::ReadWithin(fds[0], 'k', "rotation at " + std::string(step));
  // The count is 1 when the byte arrived and -1 when reading failed. It is checked only after the
  // child has been killed and reaped, so that a failed assertion leaves no stopped process behind.
  const ssize_t n = reached ? static_cast<ssize_t>(reached->size()) : -1;
  ::close(fds[0]);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(n, 1) << "the rotation never reached " << step;
  // Death by signal rules out that the child ran on to its own exit with status 3.
  ASSERT_TRUE(WIFSIGNALED(status));
}

// From the first step in the list to the last, the journal must already be on disk when the
// rotation dies, and one ordinary run must bring the swap to the same end state. Each step starts
// from a newly built repository.
TEST_F(RotateE2E, KilledAtEveryCheckpointTheCommandFinishesTheSwap) {
  for (const char* step :
       {"prepared", "archived", "installed", "artifacts", "metadata", "frozen", "cleaned"}) {
    SCOPED_TRACE(step);
    Prepare();
    // This has to be read before the rotation: afterwards the repository at this path may already
    // be the new generation, which has no r4.
    const std::string old_tree = rt::Tree(repo(), "4");
    svnrotate::Config cfg;
    cfg.RepoPath = repo();
    cfg.ArchiveDir = archive();
    // A dump depth above 0 adds a dump of the last revisions to the revision log, which is why the
    // journal must list two artefacts.
    cfg.DumpDepth = 2;
    KillRotationAt(step, cfg);
    // Read now because the recovering run removes the journal, and ExpectSwapped needs its
    // contents.
    base::Result<svnrotate::swapRecord> journal =
        svnrotate::readSwapJournal(svnrotate::swapPath(repo(), archive()));
    ASSERT_TRUE(journal) << journal.error().text();
    EXPECT_EQ(journal->Artifacts.size(), 2u);

    // Neither 1 TiB nor 100,000 days is reached, so no trigger applies. Recovery must happen all
    // the same, and must not run on into a second rotation.
    Outcome recovered = Command(Base(), {"-size", "1TiB"});
    EXPECT_EQ(recovered.code, 0) << recovered.err;
    EXPECT_EQ(recovered.out, kRecovered);
    EXPECT_EQ(recovered.err, "");
    ExpectSwapped(*journal, old_tree);

    // A second run that reports nothing to do shows that the recovery left no unfinished step.
    Outcome again = Command(Base(), {"-size", "1TiB"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "torvex-rotate: no rotation needed\n");
  }
}

TEST_F(RotateE2E, KilledBeforeTheJournalTheRepositoryStaysBlockedAndIsRefused) {
  // svnadmin verify of the new generation stops until the test kills the
  // whole rotation.
  const std::string fifo = (dir_ + "/verifying");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script is found before the real svnadmin because the command's PATH starts with this
  // directory. On verify it writes to the FIFO and sleeps; other subcommands go on to the real
  // program, so the rotation gets as far as the check unhindered.
  WriteText((dir_ + "/bin/svnadmin"),
            "#!/bin/sh\n"
            "if [ \"$1\" = verify ]; then echo x > " + fifo + "; exec sleep 600; fi\n"
            "exec /usr/bin/svnadmin \"$@\"\n",
            0755);
  base::Command cmd;
  cmd.path = kRotate;
  cmd.args = Base();
  cmd.args.push_back("-force");
  cmd.env = {"PATH=" + dir_ + "/bin:/usr/bin:/bin"};
  // The rotation and the scripts it starts share one group, separate from that of the test, so
  // that a kill aimed at the group cannot hit the test itself.
  cmd.own_process_group = true;
  base::Result<base::Process> child = cmd.start(base::Background());
  ASSERT_TRUE(child) << child.error().text();
  // Once this line has arrived, verify is running: the block hook is in place and the swap has not
  // begun. The kill below therefore lands at a known point.
  ReadFifo(fifo, "the rotation's block hook");
  ASSERT_FALSE(child->signal(SIGKILL));
  ASSERT_TRUE(child->wait());

  // The rotation died between blocking commits and writing its journal. The repository's own hook
  // survives under the .pre-rotate name, and commits are turned away by the block hook.
  EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit"), svnrotate::kBlockHook);
  EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit.pre-rotate"), kOwnHook);
  Outcome refused = CommitFile("late");
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("Torvex: repository rotation in progress; commits are blocked"),
            std::string::npos);
  EXPECT_EQ(WorkDirectories().size(), 1u);
  // With no journal there is no record from which a later run could finish or undo the work, so
  // that run has to refuse.
  EXPECT_FALSE(fs::exists(svnrotate::swapPath(repo(), archive())));

  const auto before = State();
  Outcome next = Command(Base(), {"-force"});
  EXPECT_EQ(next.code, 1);
  EXPECT_EQ(next.out, "torvex-rotate: forced rotation\n");
  // The saved hook is the only copy of the repository's own one. Saving the current hook again
  // would put the block hook over it, so the run stops at the existing file and leaves the choice
  // to the operator.
  EXPECT_EQ(next.err, "torvex-rotate: block hook: " + repo() +
                          "/hooks/pre-commit.pre-rotate already exists (crashed rotation?); "
                          "resolve manually\n");
  EXPECT_EQ(State(), before);
  // The four revisions are still there: neither the killed run nor the refused one touched the
  // history.
  EXPECT_EQ(rt::Youngest(repo()), "4\n");
}

TEST_F(RotateE2E, NoReportedCommitIsLostWhileRotating) {
  // Each commit from a fresh sparse checkout, so that commits keep coming
  // before, during and (three more attempts) after the rotation.
  const std::string script =
      "cd " + dir_ + " || exit 1\n"
      "i=0; after=0\n"
      "while [ $after -lt 3 ] && [ $i -lt 400 ]; do\n"
      "  [ -e stop ] && after=$((after+1))\n"
      "  i=$((i+1)); rm -rf wc\n"
      "  svn checkout -q --depth empty --non-interactive file://" + repo() + " wc >/dev/null 2>&1 "
      "|| continue\n"
      "  echo $i > wc/f-$i; svn add -q wc/f-$i\n"
      "  if svn commit -q --non-interactive -m c$i wc >/dev/null 2>&1; then\n"
      "    echo $i >> done.log\n"
      "    [ $i -eq 1 ] && echo go > first\n"
      "  fi\n"
      "done\n";
  // The loop adds a number to done.log only after svn commit has returned success, so the log
  // lists the commits a client was told had been stored. A fresh checkout for each round matters
  // because the new generation has another UUID, which a working copy made before the swap would
  // not match.
  base::Command committer;
  committer.path = "/bin/sh";
  committer.args = {"-c", script};
  committer.env = base::CurrentEnvironment();
  committer.own_process_group = true;
  // The FIFO must exist before the loop starts; otherwise the shell's redirection would create an
  // ordinary file of that name.
  ASSERT_EQ(::mkfifo(((dir_ + "/first")).c_str(), 0600), 0);
  base::Result<base::Process> loop = committer.start(base::Background());
  ASSERT_TRUE(loop);
  // The rotation starts once the first commit is through.
  ReadFifo(dir_ + "/first", "the first commit");
  Outcome rotation = Command(Base(), {"-force"});
  // The loop sees this file at the start of a round. If that is round 40, rounds 40, 41 and 42
  // raise the counter to 1, 2 and 3, and the loop ends, unless the limit of 400 rounds stops it
  // sooner.
  WriteText((dir_ + "/stop"), "");
  base::Result<base::ProcessState> looped = base::testing::WaitWithin(*loop, "commit loop");
  ASSERT_TRUE(looped) << looped.error().text();
  // Both outcomes are valid, since the race decides whether a commit already under way lands after
  // the block. What must hold in either case is checked below: no reported commit is lost.
  if (rotation.code != 0) {
    // Stopped by a commit that landed after the block: nothing was swapped.
    EXPECT_NE(rotation.err.find("while commits were blocked; rotation stopped before the swap"),
              std::string::npos)
        << rotation.err;
    // Unlike a killed rotation, one that stops by itself puts the repository's own hook back, so
    // commits can go on.
    EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit"), kOwnHook);
  } else {
    EXPECT_NE(rotation.out.find("torvex-rotate: done: new generation"), std::string::npos)
        << rotation.out;
  }
  std::istringstream done(ReadText((dir_ + "/done.log")));
  int reported = 0;
  // Round n commits a file f-n holding the number n and a newline. It must be in the current HEAD
  // whichever generation that is: after a swap r1 carries the old tree over, and later commits go
  // on top of it.
  for (std::string n; std::getline(done, n);) {
    ++reported;
    Outcome cat = rt::Tool("svnlook", {"cat", repo(), "f-" + n});
    EXPECT_EQ(cat.code, 0) << "commit " << n << " reported done is not in the hot repository";
    EXPECT_EQ(cat.out, n + "\n");
  }
  // Without this, an empty log would let the loop above pass without checking a single commit.
  EXPECT_GT(reported, 0);
  EXPECT_EQ(WorkDirectories(), std::vector<std::string>{});
}

TEST_F(RotateE2E, RefusalsChangeNothing) {
  const std::string journal_path = svnrotate::swapPath(repo(), archive());
  const std::string tag = "2026-W51_20261220T070302Z";
  // A record with consistent names, times and identities. The journal cases start from it and
  // change one aspect each, so a refusal can be put down to that change.
  svnrotate::swapRecord valid;
  valid.Schema = svnrotate::kSwapSchema;
  valid.Repo = repo();
  valid.Work = archive() + "/.rotate-work-x";
  valid.meta.Tag = tag;
  valid.meta.RotatedAt = "2026-12-20T07:03:02Z";
  valid.meta.OldUUID = *svnrotate::repoUUID(repo());
  valid.meta.NewUUID = "22222222-2222-4222-8222-222222222222";
  valid.meta.OldHead = 4;
  valid.meta.ArchiveDir = archive() + "/" + tag + ".svn";
  valid.Artifacts[tag + ".log.xml"] = base::Sha256Hex("");
  // The change is applied to a copy, so the record stays intact for the next case.
  auto journal = [&](auto change) {
    svnrotate::swapRecord r = valid;
    change(r);
    return *svnrotate::encodeSwapJournal(r);
  };
  const std::string good = journal([](svnrotate::swapRecord&) {});

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;  // after Base()
    std::string err;                // prefix of standard error
  };
  // In the first case blanks pad the journal to 65,537 bytes, one more than 64 KiB. Trailing
  // blanks leave the JSON valid, so its length is the only ground for refusal.
  const std::vector<Case> cases = {
      {"journal of 65,537 bytes",
       [&] { WriteText(journal_path, good + std::string(65537 - good.size(), ' '), 0600); }, {},
       "torvex-rotate: invalid swap journal file\n"},
      {"journal a symbolic link",
       [&] {
         // The target of the link holds a well-formed journal, so the refusal comes from the link
         // and not from the contents.
         WriteText((dir_ + "/elsewhere.json"), good, 0600);
         fs::create_symlink((dir_ + "/elsewhere.json"), journal_path);
       },
       {}, "torvex-rotate: invalid swap journal file\n"},
      {"journal with a second value", [&] { WriteText(journal_path, good + "\n" + good, 0600); },
       {}, "torvex-rotate: trailing swap journal data\n"},
      {"journal of conflicting identities",
       [&] {
         // A rotation gives the new generation an identity of its own, so a journal naming one
         // UUID for both cannot describe a swap.
         WriteText(journal_path,
                   journal([](svnrotate::swapRecord& r) { r.meta.NewUUID = r.meta.OldUUID; }),
                   0600);
       },
       {}, "torvex-rotate: invalid swap journal identity\n"},
      {"journal with tag ..",
       [&] {
         // The archive path is adjusted to suit the tag: a slash, the tag \"..\" and the suffix
         // .svn give \"/...svn\". The two fields agree with each other, so it is the tag itself
         // that must be rejected.
         WriteText(journal_path, journal([&](svnrotate::swapRecord& r) {
                     r.meta.Tag = "..";
                     r.meta.ArchiveDir = archive() + "/...svn";
                   }),
                   0600);
       },
       {}, "torvex-rotate: invalid swap journal identity\n"},
      {"journal with a third artefact",
       [&] {
         // With the log already in the record, two dumps make three artefacts. Their names and
         // hashes are well formed, which leaves the surplus dump as the reason for refusal.
         WriteText(journal_path, journal([&](svnrotate::swapRecord& r) {
                     r.Artifacts[tag + ".r1-r2.dump.gz"] = base::Sha256Hex("a");
                     r.Artifacts[tag + ".r3-r4.dump.gz"] = base::Sha256Hex("b");
                   }),
                   0600);
       },
       {}, "torvex-rotate: invalid swap journal identity\n"},
      {"journal whose generations are not where it says", [&] { WriteText(journal_path, good, 0600); },
       {}, "torvex-rotate: swap generation identities conflict; no recovery mutation performed\n"},
      {"archive protection marker",
       [&] { WriteText(repo() + "/hooks/.torvex-archive-protection", ""); }, {"-force"},
       "torvex-rotate: archive generation replacement is not permitted\n"},
      {"active lock without -break-locks",
       [&] {
         // The lock lives in the repository, so the rotation finds it without any working copy.
         // The expected error goes on to name the locked path.
         ASSERT_EQ(rt::Tool("svn", {"lock", "-q", "--non-interactive", "-m", "passport",
                                    "file://" + repo() + "/dir/f2"})
                       .code,
                   0);
       },
       {"-force"},
       "torvex-rotate: active locks present (edit passports); close them or pass -break-locks:\n"
       "Path: /dir/f2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the repository clears away the marker or lock that the case before it left
    // inside.
    Prepare();
    fs::create_directories(archive());
    c.arrange();
    // Taken after the case has been arranged, so the fault itself is part of both states and only
    // changes made by the command show up.
    const auto before = State();
    Outcome run = Command(Base(), c.args);
    EXPECT_EQ(run.code, 1);
    // A search from the end that may match only at position 0 is a test for a prefix.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(State(), before);
  }

  // The rotate lock held by flock(1) around the command.
  Prepare();
  fs::create_directories(archive());
  const auto before = State();
  // The flock program takes the lock without waiting and keeps it while it runs the command given
  // after the file name. The rotation then fails on its own attempt, and flock passes on its exit
  // code of 1.
  std::vector<std::string> args = {"-n", archive() + "/.rotate.lock", kRotate};
  for (const std::string& a : Base()) args.push_back(a);
  args.push_back("-force");
  Outcome locked = rt::Tool("flock", args);
  EXPECT_EQ(locked.code, 1);
  EXPECT_EQ(locked.err.rfind("torvex-rotate: another rotation appears to be running (flock " +
                                 archive() + "/.rotate.lock): ",
                             0),
            0u)
      << locked.err;
  EXPECT_EQ(State(), before);
}

TEST_F(RotateE2E, ArchiveOnAnotherFileSystemIsRefusedBeforeLockAndBlock) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  tmpfs_ = (dir_ + "/other-fs");
  fs::create_directories(tmpfs_);
  ASSERT_EQ(::mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=4m"), 0);
  // Commits are blocked by replacing a hook inside the repository, so an unchanged snapshot also
  // shows that no block was ever set.
  const auto before = rt::Snapshot(repo());
  Outcome run = Command({"-config", config(), "-repo", repo(), "-archive", tmpfs_ + "/archive",
                     "-force"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "torvex-rotate: repo parent " + (dir_ + "/repos") + " and archive " + tmpfs_ +
                         "/archive are on different filesystems; the swap rename requires one\n");
  EXPECT_EQ(rt::Snapshot(repo()), before);
  // The lock file is absent, so the file systems were compared before the lock was taken.
  EXPECT_FALSE(fs::exists(tmpfs_ + "/archive/.rotate.lock"));
}

TEST_F(RotateE2E, HeldGateOrFenceRefusesEveryRunButADryRun) {
  struct Case {
    std::string name;
    std::function<void()> hold;
    std::function<void()> release;
    std::string err;
  };
  // Each case sets one hold and removes it again, so that the second case is refused for its own
  // reason and not for the first one.
  const std::vector<Case> cases = {
      {"gate held",
       [&] { SetGatePhase("held"); },
       [&] { SetGatePhase("open"); },
       "torvex-rotate: server writes are held for storage recovery\n"},
      {"archive admission fence held",
       [&] {
         ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(
             (dir_ + "/act"), repoworker::testing::ValidArchiveAdmission("held")));
       },
       [&] { fs::remove_all((dir_ + "/act/archive-admission")); },
       "torvex-rotate: archive is read-only; use a controlled server-side append\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hold();
    const auto before = rt::Snapshot(repo());
    Outcome forced = Command(Base(), {"-force"});
    EXPECT_EQ(forced.code, 1);
    // The notice of a forced rotation is absent, so the refusal comes before the decision to
    // rotate is announced.
    EXPECT_EQ(forced.out, "");
    EXPECT_EQ(forced.err, c.err);
    EXPECT_EQ(rt::Snapshot(repo()), before);
    // A dry run only reports, so it must still work while writes are held. The 1K threshold makes
    // sure that there is a trigger to report.
    Outcome dry = Command(Base(), {"-dry-run", "-size", "1K"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out.rfind("torvex-rotate: trigger: size ", 0), 0u) << dry.out;
    c.release();
  }
  // With both holds released the same command succeeds, which shows that the holds and not the
  // fixture caused the refusals.
  Outcome ok = Command(Base(), {"-force"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(rt::Youngest(repo()), "1\n");
}

TEST_F(RotateE2E, DryRunNeedsNoConfigurationAndTouchesNothing) {
  // An interrupted rotation's journal is left for a real run.
  WriteText(svnrotate::swapPath(repo(), archive()), "{}", 0600);
  const auto before = State();
  const std::vector<std::string> dry = {"-config", (dir_ + "/missing.json"), "-repo", repo(),
                                        "-archive", archive(), "-dry-run"};
  struct Case {
    std::vector<std::string> more;
    std::string out;
  };
  // One row for no trigger, one for size, one for age and one for -force. The size row prints 0.0
  // GiB twice because 1 KiB and the small test repository both round down to that. In the age row
  // 48 hours count as 2 days, which meets the limit of 1.
  for (const Case& c : std::vector<Case>{
           {{}, "torvex-rotate: no rotation needed\n"},
           {{"-size", "1 kib"}, "torvex-rotate: trigger: size 0.0 GiB \u2265 threshold 0.0 GiB\n"},
           {{"--age-days=1"}, "torvex-rotate: trigger: oldest revision age 2 days \u2265 max-age 1 days\n"},
           {{"-force"}, "torvex-rotate: -force with -dry-run: would rotate unconditionally\n"},
       }) {
    Outcome run = Command(dry, c.more);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(State(), before);

  // The same missing configuration stops a real run, so the dry runs above passed because they do
  // not need it.
  Outcome real = Command({"-config", (dir_ + "/missing.json"), "-repo", repo(), "-archive", archive()});
  EXPECT_EQ(real.code, 1);
  EXPECT_EQ(real.err.rfind("torvex-rotate: server configuration: ", 0), 0u) << real.err;
}

TEST_F(RotateE2E, DryRunMeasuresAFullShardWithoutPackingIt) {
  // 1,000 revisions fill shard 0 (r0 to r999): a pack would turn
  // db/revs/0 into db/revs/0.pack. Only the real run, inside the gate, packs.
  // The repository and its archive share a tmpfs, where a thousand
  // revisions load in moments even on a busy machine.
  const std::string shard = MountTmpfs("shard", "size=256m");
  const std::string hot = shard + "/hot";
  ASSERT_EQ(rt::Tool("svnadmin", {"create", hot}).code, 0);
  // r1 adds a file; r2 to r1000 carry revision properties only.
  std::string dump = rt::DumpText(1, 16, base::Time::FromUnix(1577836800));
  // Revision n is dated n seconds after the start of 2020, so dates rise with the numbers. These
  // records hold properties and nothing else, so both length headers give the size of the same
  // block; a wrong length would make svnadmin load misread the records after it.
  for (int rev = 2; rev <= 1000; ++rev) {
    const std::string props =
        rt::Props({{"svn:log", "r" + std::to_string(rev)},
                   {"svn:date", rt::SvnDate(base::Time::FromUnix(1577836800 + rev))}});
    dump += "Revision-number: " + std::to_string(rev) + "\nProp-content-length: " +
            std::to_string(props.size()) + "\nContent-length: " + std::to_string(props.size()) +
            "\n\n" + props + "\n";
  }
  // Flushing is left out for speed; this repository does not outlive the test.
  const rt::Run load = rt::Tool("svnadmin", {"load", "--quiet", "--no-flush-to-disk", hot}, dump);
  ASSERT_EQ(load.code, 0) << load.err;
  // The shard must be full and still unpacked at this point, or the checks after the dry run would
  // prove nothing.
  ASSERT_TRUE(fs::is_directory(hot + "/db/revs/0"));
  const std::vector<std::string> args = {"-config", config(), "-repo", hot, "-archive",
                                         shard + "/archive", "--age-days=1"};
  Outcome dry = Command(args, {"-dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out.rfind("torvex-rotate: trigger: oldest revision age ", 0), 0u) << dry.out;
  EXPECT_TRUE(fs::is_directory(hot + "/db/revs/0")) << "a dry run must not pack";
  EXPECT_FALSE(fs::exists(hot + "/db/revs/0.pack"));
  EXPECT_EQ(rt::Youngest(hot), "1000\n");

  Outcome real = Command(args);
  EXPECT_EQ(real.code, 0) << real.err;
  // The first line of the real run must equal the whole output of the dry run, so both reach the
  // same decision. If there were no newline, npos + 1 would wrap to 0 and the empty text would
  // fail the comparison.
  EXPECT_EQ(real.out.substr(0, real.out.find('\n') + 1), dry.out) << real.out;
  EXPECT_EQ(rt::Youngest(hot), "1\n");
}

TEST(RotateCommandLine, UsageErrorsExitTwoAndHelpZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // prefix
  };
  // One option takes its value as a separate word with a single dash, the other after an equals
  // sign with two, so both spellings are used in each case. The paths need not exist, as these
  // runs end while the options are being checked.
  const std::vector<std::string> paths = {"-repo", "/srv/r", "--archive=/srv/a"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = paths;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The limits follow from signed 64-bit numbers. 8388608T is 2^23 times 2^40, or 2^63 bytes, one
  // more than the largest value. In nanoseconds such a number holds 106,751 whole days, so 106,752
  // is the first count refused.
  const std::vector<Case> cases = {
      {{}, 2, "torvex-rotate: -repo and -archive are required\n"},
      {{"-repo", "/srv/r"}, 2, "torvex-rotate: -repo and -archive are required\n"},
      {{"-archive", "/srv/a", "-repo="}, 2, "torvex-rotate: -repo and -archive are required\n"},
      {with({"-size", "0"}), 2, "torvex-rotate: -size: size must be positive, got \"0\"\n"},
      {with({"-size", "10XB"}), 2, "torvex-rotate: -size: bad size \"10XB\"\n"},
      {with({"-size=8388608T"}), 2, "torvex-rotate: -size: size \"8388608T\" overflows\n"},
      {with({"-age-days", "0"}), 2, "torvex-rotate: -age-days must be positive, got 0\n"},
      {with({"-age-days", "-3"}), 2, "torvex-rotate: -age-days must be positive, got -3\n"},
      {with({"-age-days", "106752"}), 2, "torvex-rotate: -age-days must be at most 106751, got 106752\n"},
      // 213,503,982,335 days of nanoseconds would wrap to less than a day.
      {with({"-age-days", "213503982335"}), 2,
       "torvex-rotate: -age-days must be at most 106751, got 213503982335\n"},
      {with({"-dump-depth", "-1"}), 2, "torvex-rotate: -dump-depth must be >= 0, got -1\n"},
      {with({"-age-days", "many"}), 2, "invalid value \"many\" for flag -age-days"},
      {with({"-bogus"}), 2, "flag provided but not defined: -bogus\n"},
      {with({"-dry-run=maybe"}), 2, "invalid boolean value \"maybe\" for -dry-run"},
      {{"-h"}, 0, "Usage of torvex-rotate:\n"},
      {{"--help"}, 0, "Usage of torvex-rotate:\n"},
  };
  for (const Case& c : cases) {
    Outcome run = rt::Tool(kRotate, c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    // Usage errors and help alike go to standard error, so a caller reading standard output gets
    // nothing.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  Outcome help = rt::Tool(kRotate, {"-help"});
  for (const char* text : {"server configuration for persistent write admission",
                           "absolute path to the SVN hot-repository (required)",
                           "proceed despite active locks (destroys live edit passports)",
                           "additionally archive a gzip dump of the last N revisions before HEAD "
                           "(0 = no dump)"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace torvex
