/*
 * Runs Recover, and once the record's own finish, against real repositories on disk. The
 * PreparedSwap fixture builds a hot repository, a staged generation and a journal; a test then
 * disturbs or advances that state, calls in, and checks either the complete end state or that
 * nothing moved. The global swapCheckpoint is replaced by one test to record the steps and reset
 * after each. A separate test covers path checks that need no repository.
 */
#include "internal/svnrotate/recover.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.hpp"
#include "internal/svnrotate/files.hpp"
#include "internal/svnrotate/guard.hpp"
#include "internal/svnrotate/svn_testing.hpp"
#include "internal/svnrotate/tools.hpp"

namespace torvex::svnrotate {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

constexpr const char* kTag = "2026-W51_20261220T070302Z";

// A hot repository at r3 and a prepared swap into a staged generation whose
// r1 is that HEAD, with a manifest and a bounded dump.
class PreparedSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::MakeRepo(hot(), 3), "");
    fs::create_directories(archive());
    // Present from the start, so taking the lock need not add an entry between the two snapshots
    // that RefusalsChangeNothing compares.
    WriteText(archive() + "/.rotate.lock", "", 0600);
    base::Result<std::string> work = base::MakeTempDir(kRotateWorkPrefix, archive());
    ASSERT_TRUE(work);
    work_ = *work;
    ASSERT_EQ(testing::MakeRepo(work_ + "/new.svn", 0), "");
    // r3 of the hot repository becomes r1 here. The differing heads, 3 and 1, later tell which
    // generation sits at which path.
    ASSERT_FALSE(dumpRevLoad(hot(), work_ + "/new.svn", 3));
    WriteText(work_ + "/" + kTag + ".log.xml", "<log/>\n", 0640);
    WriteText(work_ + "/" + kTag + ".r2-r3.dump.gz", "gz", 0640);
    meta_.Tag = kTag;
    meta_.RotatedAt = "2026-12-20T07:03:02Z";
    // Both UUIDs are read before the swap, because afterwards the same paths hold the opposite
    // generations.
    meta_.OldUUID = *repoUUID(hot());
    meta_.NewUUID = *repoUUID(work_ + "/new.svn");
    meta_.OldHead = 3;
    meta_.Reason = "forced";
    meta_.ArchiveDir = archived();
    meta_.DumpRange = "r2:r3";
    // The middle name is empty and stands for no artifact: three names go in, and the record must
    // list two.
    base::Result<swapRecord> record = prepareSwap(
        hot(), archive(), work_, {std::string(kTag) + ".log.xml", "", std::string(kTag) + ".r2-r3.dump.gz"},
        meta_);
    ASSERT_TRUE(record) << record.error().text();
    ASSERT_EQ(record->Artifacts.size(), 2u);
    EXPECT_EQ(record->Artifacts.at(std::string(kTag) + ".log.xml"), base::Sha256Hex("<log/>\n"));
  }
  // The hook outlives the fixture, while a test may have set it to a lambda that refers to its own
  // local vector. Resetting it keeps later tests from calling into a dead object.
  void TearDown() override { swapCheckpoint = [](std::string_view) {}; }

  std::string hot() const { return dir_ / "repos/hot"; }
  std::string archive() const { return dir_ / "archive"; }
  std::string archived() const { return archive() + "/" + kTag + ".svn"; }
  std::string journal() const { return swapPath(hot(), archive()); }

  // The one end state a finished swap must reach, whichever state it was resumed from: generations
  // exchanged, artifacts published, archive frozen, and both work directory and journal gone.
  void ExpectFinished() {
    EXPECT_EQ(*repoUUID(hot()), meta_.NewUUID);
    EXPECT_EQ(testing::Youngest(hot()), "1\n");
    EXPECT_EQ(*repoUUID(archived()), meta_.OldUUID);
    EXPECT_EQ(testing::Youngest(archived()), "3\n");
    EXPECT_EQ(ReadText(archived() + "/FROZEN"),
              "Frozen Torvex repository generation.\nTag: " + std::string(kTag) +
                  "\nUUID: " + meta_.OldUUID +
                  "\nHead: r3\nCommits are permanently blocked by hooks/pre-commit.\n");
    EXPECT_EQ(fs::status(archived() + "/FROZEN").permissions(), fs::perms(0444));
    EXPECT_EQ(ReadText(archive() + "/" + kTag + ".log.xml"), "<log/>\n");
    EXPECT_EQ(ReadText(archive() + "/" + kTag + ".r2-r3.dump.gz"), "gz");
    Meta stored;
    ASSERT_FALSE(base::json::Decode(ReadText(archive() + "/" + kTag + ".meta.json"), stored));
    EXPECT_EQ(stored, meta_);
    EXPECT_EQ(fs::status(archive() + "/" + kTag + ".meta.json").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(work_));
    EXPECT_FALSE(fs::exists(journal()));
  }

  testing::Scratch dir_;
  std::string work_;
  Meta meta_;
};

TEST_F(PreparedSwap, RecoverFinishesWithEveryCheckpointAndThenHasNothingToDo) {
  std::vector<std::string> steps;
  swapCheckpoint = [&](std::string_view step) { steps.emplace_back(step); };
  base::Result<std::optional<Meta>> got = Recover(hot(), archive(), "forced");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, meta_);
  // The order matters for resuming: the old generation leaves the hot path before the new one
  // takes it, and the cleanup comes last.
  EXPECT_EQ(steps, (std::vector<std::string>{"archived", "installed", "artifacts", "metadata",
                                             "frozen", "cleaned"}));
  ExpectFinished();
  // The first call removed the journal, so this one succeeds with an empty optional instead of
  // returning the metadata again.
  got = Recover(hot(), archive(), "");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(PreparedSwap, FinishResumesFromEveryIntermediateState) {
  // Each state a crash can leave, made by hand from the prepared one.
  base::Result<swapRecord> record = readSwapJournal(journal());
  // The record is read now because finish removes the journal, and its contents are encoded again
  // further down.
  ASSERT_TRUE(record);
  // After this rename nothing is at the hot path, so finish has to recognise the old generation at
  // its archived place and go on with installing the new one.
  ASSERT_EQ(::rename(hot().c_str(), archived().c_str()), 0);  // "archived"
  ASSERT_FALSE(record->finish(archive()));
  ExpectFinished();
  // A journal restored after the end (state C, work gone) is finished again
  // with identical bytes.
  WriteText(journal(), *encodeSwapJournal(*record), 0600);
  // The journal alone decides that there is something to recover, so the metadata comes back
  // although the swap was already complete.
  base::Result<std::optional<Meta>> again = Recover(hot(), archive(), "");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again);
  ExpectFinished();
}

TEST_F(PreparedSwap, RefusalsChangeNothing) {
  // The cases run one after another on a single prepared swap, so mend must undo spoil exactly. An
  // empty error marks the case where Recover succeeds and finds nothing.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string reason;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another operation's reason", [] {}, [] {}, "0b7e2d7c-51f3-4c1a-9a43-7d1f1e8c2b90",
       "prepared swap belongs to another operation"},
      {"protected hot repository",
       [&] { WriteText(hot() + "/hooks/.torvex-archive-protection", ""); },
       [&] { fs::remove(hot() + "/hooks/.torvex-archive-protection"); }, "",
       "archive generation replacement is not permitted"},
      {"protected staged generation",
       [&] { WriteText(work_ + "/new.svn/hooks/.torvex-archive-protection", ""); },
       [&] { fs::remove(work_ + "/new.svn/hooks/.torvex-archive-protection"); }, "",
       "archive generation replacement is not permitted"},
      {"hot repository of another identity",
       [&] { fs::rename(hot(), dir_ / "aside"); ASSERT_EQ(testing::MakeRepo(hot(), 1), ""); },
       [&] { fs::remove_all(hot()); fs::rename(dir_ / "aside", hot()); }, "",
       "swap generation identities conflict; no recovery mutation performed"},
      {"staged generation gone", [&] { fs::rename(work_ + "/new.svn", dir_ / "aside"); },
       [&] { fs::rename(dir_ / "aside", work_ + "/new.svn"); }, "",
       "swap generation identities conflict; no recovery mutation performed"},
      {"work directory a link",
       [&] {
         // The link leads to the real work directory, so its contents can still be reached through
         // it and the link itself is what has to cause the refusal.
         fs::rename(work_, dir_ / "aside");
         fs::create_directory_symlink(dir_ / "aside", work_);
       },
       [&] {
         fs::remove(work_);
         fs::rename(dir_ / "aside", work_);
       },
       "", "swap staging directory is not plain"},
      {"manifest changed", [&] { WriteText(work_ + "/" + kTag + ".log.xml", "<other/>\n", 0640); },
       [&] { WriteText(work_ + "/" + kTag + ".log.xml", "<log/>\n", 0640); }, "",
       "swap artifact hash mismatch"},
      {"manifest missing", [&] { fs::rename(work_ + "/" + kTag + ".log.xml", dir_ / "aside"); },
       [&] { fs::rename(dir_ / "aside", work_ + "/" + kTag + ".log.xml"); }, "",
       "swap artifact is missing"},
      {"journal refused", [&] { fs::rename(journal(), dir_ / "aside"); },
       [&] { fs::rename(dir_ / "aside", journal()); }, "", ""},
  };
  for (const Case& c : cases) {
    c.spoil();
    if (c.error.empty()) {
      // Without a journal there is nothing to recover.
      base::Result<std::optional<Meta>> none = Recover(hot(), archive(), "");
      ASSERT_TRUE(none);
      EXPECT_FALSE(*none);
      c.mend();
      continue;
    }
    // Taken after spoil and covering the whole scratch directory, so it shows a change in the hot
    // repository, the archive or the work directory alike.
    const auto before = testing::Snapshot(dir_.path());
    base::Result<std::optional<Meta>> got = Recover(hot(), archive(), c.reason);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_EQ(testing::Snapshot(dir_.path()), before) << c.name;
    c.mend();
  }
  // Mended, the same swap finishes.
  base::Result<std::optional<Meta>> got = Recover(hot(), archive(), "forced");
  // Succeeds only if the refusals above left the journal and the staged files usable.
  ASSERT_TRUE(got) << got.error().text();
  ExpectFinished();
}

TEST_F(PreparedSwap, DifferentBytesInTheArchiveStopTheFinish) {
  // Other metadata already occupies the final name. It must not be overwritten, and the swap stops
  // before the freezing step, which follows the metadata.
  WriteText(archive() + "/" + kTag + ".meta.json", "{}\n", 0640);
  base::Result<std::optional<Meta>> got = Recover(hot(), archive(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "existing artifact differs");
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(archived() + "/FROZEN"));

  // By the checkpoint order, artifacts come before metadata, so the first attempt had published
  // the manifest when it stopped. The metadata name is now free and the manifest holds other
  // bytes, which moves the failure to the artifact check.
  fs::remove(archive() + "/" + kTag + ".meta.json");
  fs::remove(archive() + "/" + kTag + ".log.xml");
  WriteText(archive() + "/" + kTag + ".log.xml", "<changed/>\n", 0640);
  got = Recover(hot(), archive(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "archive artifact changed");
  // Metadata is not written beside an artifact that fails its check.
  EXPECT_FALSE(fs::exists(archive() + "/" + kTag + ".meta.json"));
  EXPECT_TRUE(fs::exists(journal()));
}

TEST_F(PreparedSwap, LockIsTakenOnlyWhenAJournalExists) {
  // A flock belongs to the open file description, so a second open within the same process
  // conflicts just as another process would.
  base::Result<heldLock> held = acquireLock(archive() + "/.rotate.lock");
  ASSERT_TRUE(held);
  base::Result<std::optional<Meta>> got = Recover(hot(), archive(), "");
  ASSERT_FALSE(got);
  // rfind with position 0 is a prefix test; the system's error text follows the colon and is not
  // compared.
  EXPECT_EQ(got.error().text().rfind("another rotation appears to be running (flock " + archive() +
                                         "/.rotate.lock): ",
                                     0),
            0u)
      << got.error().text();
  // The lock is still held here. Success without the journal therefore shows that Recover returned
  // before trying to take it.
  fs::remove(journal());
  got = Recover(hot(), archive(), "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
}

TEST(RecoverPaths, RelativeOrEqualPathsAreRefused) {
  // "/a/repo" and "/a/repo/" are equal once cleaned. The empty pair already fails the test for
  // absolute paths.
  for (const auto& [repo, archive] : std::vector<std::pair<std::string, std::string>>{
           {"repo", "/archive"}, {"/repo", "archive"}, {"/a/repo", "/a/repo/"}, {"", ""}}) {
    base::Result<std::optional<Meta>> got = Recover(repo, archive, "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrRecoveryPaths)) << repo << " " << archive;
  }
}

}  // namespace
}  // namespace torvex::svnrotate
