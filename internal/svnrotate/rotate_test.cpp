/*
 * Rotates real Subversion repositories in a scratch directory and checks both generations, the
 * archive's contents, the log text and the returned outcome. The Rotation fixture supplies a
 * repository at r5 with its own pre-commit hook and configuration, so a test can follow where each
 * ends up. Tests of refusals compare snapshots taken before and after the call. The trigger tests
 * push one limit out of reach so that the other decides, and the last test measures plain files
 * without a repository.
 */
#include "internal/svnrotate/rotate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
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

// Differs from the block hook, so comparing bytes shows which of the two is installed.
constexpr const char* kOwnHook = "#!/bin/sh\n# realm quota\nexit 0\n";

std::string Gunzip(const std::string& path) {
  // A missing file yields an empty string, which then fails the searches for revision headers in
  // the caller.
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[65536];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::MakeRepo(repo(), 5), "");
    // Executable, as Subversion would otherwise not run it; the commit at the end of the first
    // test passes through this hook.
    WriteText(repo() + "/hooks/pre-commit", kOwnHook, 0755);
    WriteText(repo() + "/conf/svnserve.conf", "[general]\nanon-access = none\n", 0644);
  }
  std::string repo() const { return dir_ / "repos/hot"; }
  std::string archive() const { return dir_ / "archive"; }
  // Depth 0 means no bounded dump.
  Config cfg(std::int64_t depth = 0) const {
    Config c;
    c.RepoPath = repo();
    c.ArchiveDir = archive();
    c.DumpDepth = depth;
    return c;
  }
  // Whatever a rotation may stage is gone and the repository is unchanged.
  void ExpectUntouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(testing::Snapshot(repo()), before);
    if (fs::exists(archive())) {
      // The lock file may stay behind after a refusal. Another name, such as a work directory or a
      // journal, would be a leftover of the staging.
      for (const auto& entry : fs::directory_iterator(archive())) {
        EXPECT_EQ(entry.path().filename(), ".rotate.lock") << entry.path();
      }
    }
  }

  testing::Scratch dir_;
};

TEST_F(Rotation, NewGenerationHoldsHeadAndTheOldOneIsArchivedFrozen) {
  // Tree, UUID and date are read before the rotation, because afterwards this path holds a
  // different repository.
  const std::string old_tree = testing::Tree(repo(), "5");
  const std::string old_uuid = *repoUUID(repo());
  const std::string head_date = testing::Tool("svnlook", {"date", "-r", "5", repo()}).out;
  std::ostringstream log;
  base::Result<RotateOutcome> got = Rotate(cfg(2), "size 30.0 GiB \u2265 threshold 25.0 GiB", log);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->action, RotateAction::kRotated);
  const Meta& m = got->meta;
  EXPECT_EQ(m.OldHead, 5);
  EXPECT_EQ(m.OldUUID, old_uuid);
  EXPECT_EQ(m.NewUUID, *repoUUID(repo()));
  EXPECT_EQ(m.Reason, "size 30.0 GiB \u2265 threshold 25.0 GiB");
  // Depth 2 at head 5 starts at 5 - 2 + 1 = 4.
  EXPECT_EQ(m.DumpRange, "r4:r5");
  EXPECT_EQ(m.ArchiveDir, archive() + "/" + m.Tag + ".svn");
  // The length of a UTC timestamp in whole seconds, such as 2026-12-20T07:03:02Z.
  EXPECT_EQ(m.RotatedAt.size(), 20u);
  // Compared as a whole, so an additional, missing or reordered progress line fails the test.
  EXPECT_EQ(log.str(),
            "torvex-rotate: maintenance: commits blocked (head=r5)\n"
            "torvex-rotate: writing history manifest\n"
            "torvex-rotate: building new generation from HEAD snapshot\n"
            "torvex-rotate: verifying new generation\n"
            "torvex-rotate: writing bounded dump r4:r5\n"
            "torvex-rotate: done: new generation uuid=" +
                m.NewUUID + " at r1 (was uuid=" + old_uuid + " r5); archive=" + m.ArchiveDir +
                "\n"
                "torvex-rotate: clients of this repository must be reprovisioned (recheckout)\n");

  // The hot repository: r1 is the old HEAD, dated like it, with the own
  // hook and configuration.
  EXPECT_EQ(testing::Youngest(repo()), "1\n");
  EXPECT_EQ(testing::Tree(repo(), "1"), old_tree);
  // The date has to survive the snapshot: ShouldRotate measures the age from r1, and r1 is now the
  // old head.
  EXPECT_EQ(testing::Tool("svnlook", {"date", "-r", "1", repo()}).out, head_date);
  EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit"), kOwnHook);
  EXPECT_FALSE(fs::exists(repo() + "/hooks/pre-commit.pre-rotate"));
  EXPECT_EQ(ReadText(repo() + "/conf/svnserve.conf"), "[general]\nanon-access = none\n");
  EXPECT_EQ(testing::Tool("svnadmin", {"verify", "--quiet", repo()}).code, 0);

  // The archived generation: every revision, frozen and blocked.
  EXPECT_EQ(testing::Youngest(m.ArchiveDir), "5\n");
  EXPECT_EQ(testing::Tool("svnadmin", {"verify", "--quiet", m.ArchiveDir}).code, 0);
  // The block stays in the archived generation for good, with the original hook kept beside it
  // under its saved name. In the hot repository above it is the other way round.
  EXPECT_EQ(ReadText(m.ArchiveDir + "/hooks/pre-commit"), kBlockHook);
  EXPECT_EQ(ReadText(m.ArchiveDir + "/hooks/pre-commit.pre-rotate"), kOwnHook);
  EXPECT_NE(ReadText(m.ArchiveDir + "/FROZEN").find("Head: r5\n"), std::string::npos);

  // The artefacts and the metadata beside it.
  const std::string xml = ReadText(archive() + "/" + m.Tag + ".log.xml");
  EXPECT_NE(xml.find("revision=\"1\""), std::string::npos);
  EXPECT_NE(xml.find("revision=\"5\""), std::string::npos);
  const std::string dump = Gunzip(archive() + "/" + m.Tag + ".r4-r5.dump.gz");
  EXPECT_NE(dump.find("Revision-number: 4\n"), std::string::npos);
  EXPECT_NE(dump.find("Revision-number: 5\n"), std::string::npos);
  // r3 lies just below the range and would appear if the lower bound were off by one.
  EXPECT_EQ(dump.find("Revision-number: 3\n"), std::string::npos);
  Meta stored;
  ASSERT_FALSE(base::json::Decode(ReadText(archive() + "/" + m.Tag + ".meta.json"), stored));
  EXPECT_EQ(stored, m);
  // Apart from the lock, each name must begin with the tag, so a work directory or journal left
  // behind would show up here.
  for (const auto& entry : fs::directory_iterator(archive())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == ".rotate.lock" || name.rfind(m.Tag, 0) == 0) << name;
  }
  // Commits reach the new generation again.
  EXPECT_EQ(testing::Tool("svnmucc", {"-m", "after", "put", "/dev/null",
                                      "file://" + repo() + "/after"})
                .code,
            0);
}

TEST_F(Rotation, DumpRangeIsBoundedByR1) {
  struct Case {
    std::int64_t depth;
    std::string range;
  };
  // At head 5, depth 9 reaches below r1 and is cut to r1, while depth 1 gives 5 - 1 + 1 = 5, the
  // head alone.
  for (const Case& c : std::vector<Case>{{9, "r1:r5"}, {1, "r5:r5"}}) {
    Config config = cfg(c.depth);
    // Each depth gets its own archive, so the two rotations cannot meet on the same names if they
    // run within one second.
    config.ArchiveDir = dir_ / ("archive-" + std::to_string(c.depth));
    std::ostringstream log;
    base::Result<RotateOutcome> got = Rotate(config, "", log);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->meta.DumpRange, c.range);
    EXPECT_EQ(got->meta.Reason, "");
    // The next one starts again from the new r1.
    fs::remove_all(repo());
    // The rotated repository has just r1, while the next range is expected to end at r5.
    ASSERT_EQ(testing::MakeRepo(repo(), 5), "");
  }
}

TEST_F(Rotation, EmptyRepositoryIsNeitherDueNorRotated) {
  fs::remove_all(repo());
  ASSERT_EQ(testing::MakeRepo(repo(), 0), "");
  Config c = cfg();
  // 1 TiB, so the size cannot make the repository due and the test reaches the check for r0.
  c.SizeThreshold = 1LL << 40;
  std::ostringstream log;
  base::Result<Trigger> due = ShouldRotate(c, log);
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_FALSE(due->due);
  EXPECT_EQ(due->reason, "");
  // Taken after ShouldRotate, which packs the repository by default and may change its files.
  const auto before = testing::Snapshot(repo());
  base::Result<RotateOutcome> got = Rotate(c, "forced", log);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->action, RotateAction::kNothingToRotate);
  EXPECT_EQ(log.str(), "torvex-rotate: repository is empty (r0 only), nothing to rotate\n");
  ExpectUntouched(before);
}

TEST_F(Rotation, LocksStopTheRotationUnlessBroken) {
  testing::Run locked = testing::Tool(
      "svn", {"lock", "--non-interactive", "-m", "torvex.edit-passport/v1 {}",
              "file://" + repo() + "/dir/f1"});
  // The lock has to exist, or the rotation below would succeed for the wrong reason.
  ASSERT_EQ(locked.code, 0) << locked.err;
  const auto before = testing::Snapshot(repo());
  std::ostringstream log;
  base::Result<RotateOutcome> got = Rotate(cfg(), "", log);
  ASSERT_FALSE(got);
  const std::string& text = got.error().text();
  EXPECT_EQ(text.rfind("active locks present (edit passports); close them or pass -break-locks:\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Path: /dir/f1"), std::string::npos) << text;
  // Locks are looked for after commits are blocked, so the block had been installed by then.
  // Finding the own hook again shows that the failure path took it out.
  EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit"), kOwnHook);
  ExpectUntouched(before);

  // Uses the same repository again, which also shows that the refusal left it fit to be rotated.
  Config breaking = cfg();
  breaking.BreakLocks = true;
  got = Rotate(breaking, "", log);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(log.str().find("torvex-rotate: WARNING: proceeding despite active locks (-break-locks)\n"),
            std::string::npos);
  // The new generation starts without locks, while the old one takes its lock into the archive.
  EXPECT_EQ(testing::Tool("svnadmin", {"lslocks", repo()}).out, "");
  EXPECT_NE(testing::Tool("svnadmin", {"lslocks", got->meta.ArchiveDir}).out.find("/dir/f1"),
            std::string::npos);
}

TEST_F(Rotation, RefusedBeforeAnythingIsBlocked) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // prefix
  };
  // Declared outside the cases because one case takes the lock and the next one releases it. The
  // order of the list matters: each arrange first clears what the one before it set up.
  base::Result<heldLock> held;
  const std::vector<Case> cases = {
      {"protected archive generation",
       [&] { WriteText(repo() + "/hooks/.torvex-archive-protection", ""); },
       "archive generation replacement is not permitted"},
      {"rotate lock held",
       [&] {
         // The protection is checked first, so this marker has to go before the lock can be the
         // reason for the refusal.
         fs::remove(repo() + "/hooks/.torvex-archive-protection");
         fs::create_directories(archive());
         held = acquireLock(archive() + "/.rotate.lock");
         ASSERT_TRUE(held);
       },
       "another rotation appears to be running (flock " + archive() + "/.rotate.lock): "},
      {"crashed rotation's saved hook",
       [&] {
         // Assigning an error destroys the held lock and so releases it. Otherwise the previous
         // refusal would occur again.
         held = base::Fail(base::Error::New("released"));
         WriteText(repo() + "/hooks/pre-commit.pre-rotate", kOwnHook, 0755);
       },
       "block hook: " + repo() + "/hooks/pre-commit.pre-rotate already exists (crashed rotation?)"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Taken after arrange, so the marker or the saved hook belongs to the state that must be kept.
    const auto before = testing::Snapshot(repo());
    std::ostringstream log;
    base::Result<RotateOutcome> got = Rotate(cfg(), "", log);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << c.name << ": " << got.error().text();
    // The first progress line is written once commits are blocked, so an empty log places the
    // refusal before that.
    EXPECT_EQ(log.str(), "") << c.name;
    ExpectUntouched(before);
  }
}

TEST_F(Rotation, ACommitLandingWhileBlockedStopsBeforeTheSwap) {
  // A commit that had passed its pre-commit hook before the block lands
  // while the new generation is verified.
  const std::string extra = testing::DumpText(6, 32, base::Time::FromUnix(1767225600));
  // Cuts the text from the r6 record onward. The format header is put back in front below, as a
  // dump stream has to begin with it.
  const std::string r6 = extra.substr(extra.find("Revision-number: 6\n"));
  WriteText(dir_ / "r6.dump", "SVN-fs-dump-format-version: 2\n\n" + r6);
  // Stands in front of the real svnadmin and loads r6 at the moment of the verify call, after the
  // snapshot of r5 was taken. By default svnadmin load does not run the commit hooks, so the block
  // does not stop it. The absolute paths keep the script from calling itself.
  WriteText(dir_ / "bin/svnadmin",
            "#!/bin/sh\n"
            "if [ \"$1\" = verify ]; then /usr/bin/svnadmin load --quiet " + repo() +
                " < " + (dir_ / "r6.dump") + " || exit 9; fi\n"
            "exec /usr/bin/svnadmin \"$@\"\n",
            0755);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (dir_.path() + "/bin:" + saved_path).c_str(), 1);
  std::ostringstream log;
  base::Result<RotateOutcome> got = Rotate(cfg(), "", log);
  ::setenv("PATH", saved_path.c_str(), 1);
  // PATH is put back before this line, since a failed assertion leaves the test at once and later
  // tests would inherit the wrapper.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "repository head moved from r5 to r6 while commits were blocked; rotation stopped "
            "before the swap");
  // The late commit is still in the hot repository; a swap would have left it behind in the
  // archive.
  EXPECT_EQ(testing::Youngest(repo()), "6\n");
  EXPECT_EQ(ReadText(repo() + "/hooks/pre-commit"), kOwnHook);
  EXPECT_FALSE(fs::exists(repo() + "/hooks/pre-commit.pre-rotate"));
  EXPECT_FALSE(fs::exists(swapPath(repo(), archive())));
  for (const auto& entry : fs::directory_iterator(archive())) {
    EXPECT_EQ(entry.path().filename(), ".rotate.lock") << entry.path();
  }
}

TEST_F(Rotation, SizeAtTheThresholdIsDue) {
  Config c = cfg();
  // About 270 years, so the age cannot make the repository due and the size alone decides.
  c.MaxAge = std::chrono::hours(24 * 100000);
  c.SizeThreshold = 1LL << 50;
  std::ostringstream log;
  // The later calls pack as well. Packing once beforehand keeps the size measured next equal to
  // the one they will see.
  ASSERT_TRUE(ShouldRotate(c, log));  // packs once
  base::Result<std::int64_t> size = diskSize(repo());
  ASSERT_TRUE(size);
  // One byte above the measured size is not yet due; the same size exactly is, further down.
  c.SizeThreshold = *size + 1;
  base::Result<Trigger> below = ShouldRotate(c, log);
  ASSERT_TRUE(below);
  EXPECT_FALSE(below->due);
  c.SizeThreshold = *size;
  base::Result<Trigger> at = ShouldRotate(c, log);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->due);
  EXPECT_EQ(at->reason, fmt::format("size {:.1f} GiB \u2265 threshold {:.1f} GiB",
                                    *size / 1073741824.0, *size / 1073741824.0));
  EXPECT_EQ(log.str(), "");
}

TEST_F(Rotation, AgeCountsFromTheDateOfR1) {
  Config c = cfg();
  // 1 PiB, out of reach for this repository, so the age decides.
  c.SizeThreshold = 1LL << 50;
  c.MaxAge = std::chrono::hours(24 * 365);
  const base::Time now = base::Clock::SystemNow();
  // Rewrites the date property of r1 in place, so the age can be chosen without waiting or a
  // substitute clock.
  auto set_r1_date = [&](base::Time t) {
    WriteText(dir_ / "date", testing::SvnDate(t));
    ASSERT_EQ(testing::Tool("svnadmin", {"setrevprop", "-r", "1", repo(), "svn:date", dir_ / "date"})
                  .code,
              0);
  };
  std::ostringstream log;
  // 364 days is below the limit of 365.
  set_r1_date(now.add(-std::chrono::hours(24 * 364)));
  base::Result<Trigger> young = ShouldRotate(c, log);
  ASSERT_TRUE(young) << young.error().text();
  EXPECT_FALSE(young->due);
  // The additional hour keeps the age above 400 whole days and still prints as 400.
  set_r1_date(now.add(-std::chrono::hours(24 * 400 + 1)));
  base::Result<Trigger> old = ShouldRotate(c, log);
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_TRUE(old->due);
  EXPECT_EQ(old->reason, "oldest revision age 400 days \u2265 max-age 365 days");
}

TEST_F(Rotation, APendingLoadSwapIsFinishedInsteadOfRotating) {
  // A dump load of this repository was prepared and then interrupted.
  const std::string op = "0b7e2d7c-51f3-4c1a-9a43-7d1f1e8c2b90";
  fs::create_directories(archive());
  base::Result<std::string> work = base::MakeTempDir(kLoadWorkPrefix, archive());
  ASSERT_TRUE(work);
  // Head 2 marks this generation: a rotation would have left the hot repository at r1, and the old
  // one is at r5.
  ASSERT_EQ(testing::MakeRepo(*work + "/new.svn", 2), "");
  WriteText(*work + "/load.log.xml", "<log/>\n", 0640);
  Meta meta;
  meta.Tag = "load";
  meta.RotatedAt = "2026-12-20T07:03:02Z";
  meta.OldUUID = *repoUUID(repo());
  meta.NewUUID = *repoUUID(*work + "/new.svn");
  meta.OldHead = 5;
  // An operation's own reason, which Rotate accepts because it passes an empty one to Recover.
  meta.Reason = op;
  meta.ArchiveDir = archive() + "/load.svn";
  // Prepared but not finished: the journal exists and both generations are still in their old
  // places.
  ASSERT_TRUE(prepareSwap(repo(), archive(), *work, {"load.log.xml"}, meta));

  std::ostringstream log;
  base::Result<RotateOutcome> got = Rotate(cfg(), "", log);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->action, RotateAction::kSwapFinished);
  EXPECT_EQ(got->meta, meta);
  // Returning with the finished swap happens before the first progress line is written.
  EXPECT_EQ(log.str(), "");
  // Still r2, so the loaded generation was not rotated in the same call.
  EXPECT_EQ(testing::Youngest(repo()), "2\n");
  EXPECT_EQ(testing::Youngest(archive() + "/load.svn"), "5\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(archive())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The exact list shows that the work directory and the journal are gone and that no second
  // archive was started.
  EXPECT_EQ(names, (std::vector<std::string>{".rotate.lock", "load.log.xml", "load.meta.json",
                                             "load.svn"}));
}

TEST(DiskSize, SumsFilesAndLinksWithoutFollowing) {
  testing::Scratch dir;
  WriteText(dir / "a/b/c", std::string(1000, 'x'));
  WriteText(dir / "a/d", std::string(24, 'y'));
  // The size of a link is the length of its target text, and "/usr/bin" has 8 characters.
  // Following it would add the contents of that directory.
  ASSERT_EQ(::symlink("/usr/bin", (dir / "a/link").c_str()), 0);
  base::Result<std::int64_t> size = diskSize(dir / "a");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 1000 + 24 + 8);
  // A missing root is an error and not a size of 0, which a caller could take for an empty
  // repository.
  EXPECT_FALSE(diskSize(dir / "none"));
}

}  // namespace
}  // namespace torvex::svnrotate
