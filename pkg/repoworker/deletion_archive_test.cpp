/*
 * Checks repository deletion end to end with a real svnadmin, and the archive records by
 * hand-written files. DeletionArchiveTest builds a small repository, deletes it through
 * ServerEffects under a fixed clock and loads the dump back to compare it. ArchiveStoreTest needs
 * no Subversion: it writes a dump and its matching record itself, then drives reaping, promotion
 * and recovery lookup. Both build file names from the same two ids, so a change to the naming
 * scheme has to be made here too. Many refusals are compared by their exact text, so rewording an
 * error breaks these tests. The space guard test mounts a tmpfs and is skipped where that is not
 * permitted.
 */
#include "pkg/repoworker/deletion_archive.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/deletion_commands.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::RunTool;
using testing::WriteText;

// Both ids are well-formed UUIDs because the lookups and the record rules refuse other text; the
// pair names the dump and its record.
constexpr const char* kRepo = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kOp = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::int64_t kDay = 86400;

// The half second is deliberate: it shows that fractions survive storage and lets the saturation
// test carry nanoseconds into the next second.
base::Time start() { return *base::ParseRFC3339("2026-03-01T10:00:00.5Z"); }

// Accepts every request, so the result does not depend on the host having the 256 MiB floor free.
const deletionSpaceCheck kRoomy = [](const base::Context&, const std::string&, std::int64_t) {
  return base::Error{};
};

// A scratch directory with one repository at revision 3 and a ServerEffects pointed at it. The
// archive root is configured but not created, so a first deletion also has to cope with its
// absence.
class DeletionArchiveTest : public ::testing::Test {
 protected:
  // The three mkdir commits become revisions 1 to 3, which is where the "3" expected after a
  // reload comes from. "a" must precede "a/b" because svn mkdir without --parents needs the parent
  // to exist.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("deletion-archive-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    effects_.SVNAdmin = testing::kSvnadmin;
    effects_.RepositoriesRoot = dir_ + "/repos";
    effects_.DeletionArchiveRoot = dir_ + "/archive";
    effects_.DeletionRetentionDays = 30;
    // A fixed clock makes created_at and the end of retention exact values that can be compared
    // with equality.
    effects_.Now = [] { return start(); };
    std::filesystem::create_directories(effects_.RepositoriesRoot);
    ASSERT_EQ(RunTool(testing::kSvnadmin, {"create", repo()}).exit_code, 0);
    for (const char* d : {"a", "a/b", "c"}) {
      ASSERT_EQ(RunTool(testing::kSvn, {"mkdir", "-m", d, "--", "file://" + repo() + "/" + d})
                    .exit_code,
                0);
    }
    // Taken now because the repository is gone by the time the reloaded copy is compared with it.
    tree_ = RunTool(testing::kSvnlook, {"tree", repo()}).output;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string repo() const { return effects_.RepositoriesRoot + "/" + kRepo; }
  [[nodiscard]] std::string dump() const {
    return effects_.DeletionArchiveRoot + "/" + kRepo + "-" + kOp + ".svndump";
  }
  [[nodiscard]] std::string meta() const {
    return effects_.DeletionArchiveRoot + "/" + kRepo + "-" + kOp + ".json";
  }
  // Calls the overload that takes the space check, so a test can inject a refusal; the last test
  // uses the public entry point, which takes none, to get the real guard.
  base::Result<base::Time> archive(const deletionSpaceCheck& check = kRoomy) {
    return effects_.archiveAndDeleteFSFS(base::Background(), kRepo, kOp, check);
  }
  // The archived dump loaded into a fresh repository: its youngest revision
  // and tree.
  std::pair<std::string, std::string> reload() {
    // An earlier copy is removed first, so the load starts from an empty repository and the
    // youngest revision is that of the dump alone.
    const std::string copy = dir_ + "/reloaded";
    std::filesystem::remove_all(copy);
    EXPECT_EQ(RunTool(testing::kSvnadmin, {"create", copy}).exit_code, 0);
    base::Command load;
    load.path = testing::kSvnadmin;
    load.args = {"load", "--quiet", copy};
    // The command reads from the raw descriptor, so this object has to stay in scope until run
    // returns.
    base::Result<base::Fd> in = base::OpenFile(dump(), O_RDONLY);
    EXPECT_TRUE(in);
    load.stdin_from = base::Input::FromFd(in->get());
    base::Result<base::CommandResult> ran = load.run(base::Background());
    EXPECT_TRUE(ran && ran->state.success());
    return {RunTool(testing::kSvnlook, {"youngest", copy}).output,
            RunTool(testing::kSvnlook, {"tree", copy}).output};
  }

  std::string dir_;
  ServerEffects effects_;
  // Output of svnlook tree for the repository as it was before deletion.
  std::string tree_;
};

// Follows one deletion through its result, its leftovers, the stored record and two repeats of the
// same operation.
TEST_F(DeletionArchiveTest, ArchivesAVerifiedDumpThenRemovesTheTree) {
  base::Result<base::Time> until = archive();
  ASSERT_TRUE(until) << until.error().text();
  // Thirty days of 24 hours after the clock: 2026-03-31T10:00:00.5Z.
  EXPECT_EQ(*until, start().add(std::chrono::hours(24 * 30)));
  EXPECT_FALSE(std::filesystem::exists(repo()));
  // The scratch repository used for verification and the temporary dump name must both be gone
  // after success.
  EXPECT_FALSE(std::filesystem::exists(effects_.RepositoriesRoot + "/.verify-delete-" + kOp));
  EXPECT_FALSE(std::filesystem::exists(dump() + ".tmp-" + kOp));
  EXPECT_EQ(reload(), std::make_pair(std::string("3\n"), tree_));

  base::Result<std::optional<DeletionArchiveMeta>> found =
      loadDeletionArchive(meta(), dump(), kRepo, kOp);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->created_at, start());
  // The record holds a bare file name, not a path.
  EXPECT_EQ((*found)->dump_file, std::string(kRepo) + "-" + kOp + ".svndump");
  EXPECT_EQ((*found)->sha256, base::Sha256Hex(ReadText(dump())));
  // Set only by promotion, so a fresh archive has no download window.
  EXPECT_FALSE((*found)->recovery_download_until);
  struct stat st {};
  ASSERT_EQ(::stat(meta().c_str(), &st), 0);
  // Owner-only access on both files, since the dump holds the whole content of the repository.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dump().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A repeat runs no svnadmin and answers the recorded time.
  effects_.SVNAdmin = "/nonexistent/svnadmin";
  // With the clock five hours later, a recomputed answer would be 15:00:00.5Z on 31 March;
  // expecting the first answer proves that it is read from the record.
  effects_.Now = [] { return start().add(std::chrono::hours(5)); };
  base::Result<base::Time> again = archive();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *until);

  // A dump that no longer matches its digest blocks the repeat.
  WriteText(dump(), ReadText(dump()) + "x");
  // The tree no longer exists here, so the answer depends on the archive alone and one appended
  // byte is enough to refuse it.
  EXPECT_EQ(archive().error().text(), "repository deletion dump digest mismatch");
}

TEST_F(DeletionArchiveTest, AnExistingDumpIsVerifiedAndRecordedNotDumpedAgain) {
  // svnadmin through a wrapper that notes every command.
  const std::string log = dir_ + "/svnadmin.log";
  // The wrapper logs the first argument, the subcommand, and then uses exec so that svnadmin
  // replaces the shell and keeps its exit status.
  const std::string wrapper = dir_ + "/svnadmin";
  WriteText(wrapper, "#!/bin/sh\necho \"$1\" >> " + log + "\nexec " + testing::kSvnadmin +
                         " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  std::filesystem::create_directories(effects_.DeletionArchiveRoot);
  // Puts a good dump under the final name without a record, the state left when a deletion stops
  // between the two.
  ASSERT_EQ(RunTool("/bin/sh", {"-c", std::string(testing::kSvnadmin) + " dump --quiet " + repo() +
                                          " > " + dump()})
                .exit_code,
            0);
  effects_.SVNAdmin = wrapper;
  ASSERT_TRUE(archive());
  // The exact log is the point: a scratch repository is created, loaded and verified, and neither
  // dump nor freeze appears.
  EXPECT_EQ(ReadText(log), "create\nload\nverify\n");
  EXPECT_EQ(reload().first, "3\n");
}

// Walks the refusals in turn on one repository, checking after the failing ones that it still
// exists, then deletes it with no retention at all.
TEST_F(DeletionArchiveTest, RetentionZeroAndRefusals) {
  effects_.DeletionRetentionDays = -1;
  EXPECT_EQ(archive().error().text(), "repository deletion retention cannot be negative");
  EXPECT_TRUE(validRepo(repo()));
  effects_.DeletionRetentionDays = 30;
  effects_.DeletionArchiveRoot = "archive";
  EXPECT_EQ(archive().error().text(), "repository deletion archive root must be absolute");

  // A failing check leaves the repository and no dump behind.
  effects_.DeletionArchiveRoot = dir_ + "/archive";
  // Wraps the capacity sentinel so that the comparison below shows the error coming back
  // unchanged.
  const base::Error full = base::Error::Wrapping(errDeletionCapacity, "full");
  EXPECT_EQ(archive([&](const base::Context&, const std::string&, std::int64_t) { return full; })
                .error(),
            full);
  EXPECT_TRUE(validRepo(repo()));
  EXPECT_FALSE(std::filesystem::exists(dump()));

  // A broken dump is refused by its verification and stays; the tree stays.
  WriteText(dump(), "SVN-fs-dump-format-version: 2\n\nnot a dump");
  base::Result<base::Time> broken = archive();
  ASSERT_FALSE(broken);
  // rfind with position 0 is a starts-with test; the rest is svnadmin's own message, which may
  // differ between versions.
  EXPECT_EQ(broken.error().text().rfind("verify dump load: exit status 1: svnadmin: E", 0), 0u)
      << broken.error().text();
  EXPECT_TRUE(validRepo(repo()));
  EXPECT_FALSE(std::filesystem::exists(effects_.RepositoriesRoot + "/.verify-delete-" + kOp));
  // Left in place, the broken dump would be picked up again by the next deletion and refused in
  // the same way.
  std::filesystem::remove(dump());

  // Zero days means no archive: the returned time is the clock itself, the tree is removed and the
  // archive directory stays empty.
  effects_.DeletionRetentionDays = 0;
  base::Result<base::Time> now = archive();
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(*now, start());
  EXPECT_FALSE(std::filesystem::exists(repo()));
  EXPECT_TRUE(std::filesystem::is_empty(effects_.DeletionArchiveRoot));

  EXPECT_EQ(removeRepositoryTree(dump() + "-none").text(), "");
  WriteText(dir_ + "/file", "x");
  EXPECT_EQ(removeRepositoryTree(dir_ + "/file").text(),
            "refusing to remove non-directory repository tree");
  // The link points at the fixture's own directory, so following it would delete everything the
  // test uses.
  std::filesystem::create_directory_symlink(dir_, dir_ + "/link");
  EXPECT_EQ(removeRepositoryTree(dir_ + "/link").text(),
            "refusing to remove non-directory repository tree");
}

// Pins the edges of the time arithmetic, where a signed 64-bit count of nanoseconds would
// overflow.
TEST(DeletionRetentionTest, HugeRetentionsSaturateInsteadOfWrapping) {
  const base::Time t = start();
  // 106751 days is the most that fits in 64-bit nanoseconds: one more day is about 9.2233728e18,
  // above the limit of about 9.22337204e18. The next line must still give the exact sum, not a
  // clamped one.
  EXPECT_EQ(addRetentionDays(t, 106751), base::Time::FromUnix(t.unix_seconds() + 106751 * kDay, t.nanos()));
  EXPECT_EQ(addRetentionDays(t, 106752), base::Time::FromUnix(t.unix_seconds() + 106752 * kDay, t.nanos()));
  EXPECT_GT(addRetentionDays(t, 106752), addRetentionDays(t, 106751));
  EXPECT_EQ(addRetentionDays(t, std::numeric_limits<std::int64_t>::max()), latestRecordTime());
  EXPECT_EQ(base::FormatRFC3339(latestRecordTime()), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(addSaturating(latestRecordTime(), std::chrono::hours(1)), latestRecordTime());
  // 0.5 s plus 0.6 s is 1.1 s, so the seconds grow by one and 100,000,000 ns remain.
  EXPECT_EQ(addSaturating(t, std::chrono::nanoseconds(600'000'000)),
            base::Time::FromUnix(t.unix_seconds() + 1, 100'000'000));
}

// Takes the saturated time through a whole deletion: it has to be formatted, parsed and accepted
// by the record rules again, and must not look expired to the reaper.
TEST_F(DeletionArchiveTest, TheLargestRetentionIsRecordedAndReadsBack) {
  effects_.DeletionRetentionDays = std::numeric_limits<std::int64_t>::max();
  base::Result<base::Time> until = archive();
  ASSERT_TRUE(until) << until.error().text();
  EXPECT_EQ(*until, latestRecordTime());
  base::Result<std::optional<DeletionArchiveMeta>> found =
      loadDeletionArchive(meta(), dump(), kRepo, kOp);
  ASSERT_TRUE(found && *found) << (found ? "absent" : found.error().text());
  EXPECT_EQ((*found)->delete_after, latestRecordTime());
  EXPECT_EQ(ReapDeletionArchives(effects_.DeletionArchiveRoot, start()).first, 0);
}

// A record that passes the rules, for tests to spoil one member at a time. Its digest is well
// formed but belongs to no dump, so tests that read the dump must replace it.
DeletionArchiveMeta validMeta() {
  DeletionArchiveMeta m;
  m.schema = "torvex.deleted-repository/v1";
  m.operation_id = kOp;
  m.repo_id = kRepo;
  m.dump_file = std::string(kRepo) + "-" + kOp + ".svndump";
  m.sha256 = std::string(64, 'a');
  m.created_at = start();
  m.delete_after = start().add(std::chrono::hours(24));
  return m;
}

TEST(DeletionArchiveMetaTest, ValidityRules) {
  // The name is printed on failure, since the loop gives no other hint of which case broke.
  struct Case {
    const char* name;
    std::function<void(DeletionArchiveMeta&)> change;
    bool valid;
  };
  // The time limits are inclusive: delete_after may equal created_at and the download end may
  // equal delete_after, while one nanosecond or one second beyond is refused. Braced ids and
  // upper-case digests are accepted; a dump name with a directory part is not, which keeps the
  // name inside the archive root.
  const std::vector<Case> cases = {
      {"as written", [](DeletionArchiveMeta&) {}, true},
      {"schema", [](DeletionArchiveMeta& m) { m.schema = "torvex.deleted-repository/v2"; }, false},
      {"repo id", [](DeletionArchiveMeta& m) { m.repo_id = "x"; }, false},
      {"operation id", [](DeletionArchiveMeta& m) { m.operation_id = ""; }, false},
      {"braced id", [](DeletionArchiveMeta& m) { m.operation_id = std::string("{") + kOp + "}"; }, true},
      {"zero created", [](DeletionArchiveMeta& m) { m.created_at = base::Time(); }, false},
      {"delete before created",
       [](DeletionArchiveMeta& m) { m.delete_after = m.created_at.add(-std::chrono::nanoseconds(1)); },
       false},
      {"delete at created", [](DeletionArchiveMeta& m) { m.delete_after = m.created_at; }, true},
      {"download before created",
       [](DeletionArchiveMeta& m) { m.recovery_download_until = m.created_at.add(-std::chrono::seconds(1)); },
       false},
      {"download after delete",
       [](DeletionArchiveMeta& m) { m.recovery_download_until = m.delete_after.add(std::chrono::seconds(1)); },
       false},
      {"download at delete", [](DeletionArchiveMeta& m) { m.recovery_download_until = m.delete_after; }, true},
      {"dump empty", [](DeletionArchiveMeta& m) { m.dump_file = ""; }, false},
      {"dump dot", [](DeletionArchiveMeta& m) { m.dump_file = "."; }, false},
      {"dump with directory", [](DeletionArchiveMeta& m) { m.dump_file = "d/" + m.dump_file; }, false},
      {"digest short", [](DeletionArchiveMeta& m) { m.sha256.pop_back(); }, false},
      {"digest not hex", [](DeletionArchiveMeta& m) { m.sha256[3] = 'g'; }, false},
      {"digest upper case", [](DeletionArchiveMeta& m) { m.sha256 = std::string(64, 'A'); }, true},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so one change cannot hide or cause another's failure.
    DeletionArchiveMeta m = validMeta();
    c.change(m);
    EXPECT_EQ(validateDeletionArchiveMeta(m).ok(), c.valid) << c.name;
  }
}

// An archive directory filled by hand, so records and dumps can be made inconsistent on purpose.
class ArchiveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("archive-store-");
    ASSERT_TRUE(dir) << dir.error().text();
    // The root is a subdirectory of the temporary one; TearDown therefore removes its parent.
    root_ = *dir + "/archive";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(root_).parent_path()); }

  // An archive of `repo` whose dump holds `content`.
  DeletionArchiveMeta put(const std::string& repo, const std::string& content = "dump") {
    // The digest is computed from the content, so the pair passes the digest check, and
    // delete_after is 24 hours after start() for every archive made here.
    DeletionArchiveMeta m = validMeta();
    m.repo_id = repo;
    m.dump_file = repo + "-" + kOp + ".svndump";
    m.sha256 = base::Sha256Hex(content);
    WriteText(root_ + "/" + m.dump_file, content);
    EXPECT_FALSE(atomicJSON(root_ + "/" + repo + "-" + kOp + ".json", m));
    return m;
  }

  std::string root_;
};

// Covers the expiry boundary, files that are not archives, and a pass cut short by a bad record.
TEST_F(ArchiveStoreTest, ReapsAtDeleteAfterAndStopsAtAnInvalidRecord) {
  const DeletionArchiveMeta m = put(kRepo);
  // A dump without a record, a temporary dump and a directory with a .json name must not stop the
  // pass.
  WriteText(root_ + "/unrelated.svndump", "x");
  WriteText(root_ + "/" + std::string(kRepo) + "-" + kOp + ".svndump.tmp-" + kOp, "x");
  std::filesystem::create_directory(root_ + "/dir.json");
  // One nanosecond before delete_after the archive is kept; at exactly delete_after it goes.
  auto [kept, err] = ReapDeletionArchives(root_, m.delete_after.add(-std::chrono::nanoseconds(1)));
  EXPECT_EQ(kept, 0);
  EXPECT_FALSE(err);
  auto [removed, err2] = ReapDeletionArchives(root_, m.delete_after);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(err2);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/" + m.dump_file));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/unrelated.svndump"));

  // A record named for other ids stops the pass after what came before it.
  put("00000000-0000-4000-8000-000000000001");
  DeletionArchiveMeta other = validMeta();
  // The record is valid in itself but names repository ...0002 while its file name says ...0003.
  other.repo_id = "00000000-0000-4000-8000-000000000002";
  ASSERT_FALSE(atomicJSON(root_ + "/00000000-0000-4000-8000-000000000003-" + kOp + ".json", other));
  auto [count, stopped] = ReapDeletionArchives(root_, m.delete_after);
  // The archive of ...0001 comes before the mismatched record in name order, so its removal is
  // counted even though the pass ends in an error.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(stopped.text(), std::string("invalid deletion archive metadata "
                                        "00000000-0000-4000-8000-000000000003-") +
                                kOp + ".json");

  // A root that does not exist holds nothing to reap and is not an error.
  EXPECT_EQ(ReapDeletionArchives(root_ + "/missing", start()), std::make_pair(0, base::Error()));
  EXPECT_EQ(ReapDeletionArchives("relative", start()).second.text(),
            "repository deletion archive root must be absolute");
}

// Promotes one archive repeatedly and then looks it up for recovery, spoiling first the dump and
// then the record.
TEST_F(ArchiveStoreTest, PromotionAndRecoveryLookups) {
  // A missing root and an empty one give the same answer: no archive, and no error.
  for (const std::string& root : {root_ + "/missing", root_}) {
    auto absent = PromoteDeletionArchiveToRecovery(root, kRepo, kOp, std::chrono::hours(1));
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(*absent);
  }
  EXPECT_EQ(PromoteDeletionArchiveToRecovery(root_, kRepo, kOp, base::Duration::zero())
                .error()
                .text(),
            "recovery grace must be positive");
  EXPECT_EQ(PromoteDeletionArchiveToRecovery(root_, "x", kOp, std::chrono::hours(1)).error().text(),
            "repository ID must be UUID");

  const DeletionArchiveMeta m = put(kRepo, "the dump");
  const std::string meta_path = root_ + "/" + kRepo + "-" + kOp + ".json";
  auto promoted = PromoteDeletionArchiveToRecovery(root_, kRepo, kOp, std::chrono::hours(48));
  ASSERT_TRUE(promoted && *promoted);
  // The download window ends where retention used to end, 2026-03-02T10:00:00.5Z.
  EXPECT_EQ(**promoted, m.delete_after);
  // Comparing the file's text shows that repeating a promotion with the same grace neither extends
  // the window nor rewrites anything different.
  const std::string after_first = ReadText(meta_path);
  auto again = PromoteDeletionArchiveToRecovery(root_, kRepo, kOp, std::chrono::hours(48));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **promoted);
  EXPECT_EQ(ReadText(meta_path), after_first);
  // 47 hours disagrees with the 48 already recorded, so it is refused instead of moving the
  // deadline.
  EXPECT_EQ(PromoteDeletionArchiveToRecovery(root_, kRepo, kOp, std::chrono::hours(47)).error().text(),
            "repository recovery grace conflicts with prior receipt");

  auto found = DeletionRecoveryArchive(root_, kRepo, kOp);
  ASSERT_TRUE(found && *found) << (found ? "absent" : found.error().text());
  EXPECT_EQ((*found)->Archive.archive_id, recoveryArchiveID(kRepo, kOp));
  // The id is derived from the two ids alone, so repeated lookups give the same one without
  // storing it.
  EXPECT_EQ((*found)->Archive.archive_id,
            base::NewSha1Uuid(base::kNamespaceOid, std::string("torvex-recovery:") + kRepo + ":" + kOp)
                .to_string());
  EXPECT_EQ((*found)->Archive.sha256, base::Sha256Hex("the dump"));
  // "the dump" is eight bytes long.
  EXPECT_EQ((*found)->Archive.size, 8);
  EXPECT_EQ((*found)->DownloadUntil, m.delete_after);

  // The same content behind a link passes the digest, not the file check.
  const std::string dump = root_ + "/" + m.dump_file;
  WriteText(root_ + "/elsewhere", "the dump");
  std::filesystem::remove(dump);
  std::filesystem::create_symlink(root_ + "/elsewhere", dump);
  EXPECT_EQ(DeletionRecoveryArchive(root_, kRepo, kOp).error().text(),
            "repository deletion dump is not a regular file");
  // Another operation on the same repository addresses a different archive, so the answer is
  // empty, not an error.
  auto none = DeletionRecoveryArchive(root_, kRepo, "7b1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A record bound to another dump name is not this archive.
  DeletionArchiveMeta wrong = m;
  wrong.dump_file = "other.svndump";
  // The dump is still a link at this point, so getting the metadata error shows that the record is
  // judged before the dump.
  ASSERT_FALSE(atomicJSON(meta_path, wrong));
  EXPECT_EQ(DeletionRecoveryArchive(root_, kRepo, kOp).error().text(),
            "repository deletion archive metadata is invalid");
}

// A tmpfs archive root with a little over the floor free: a dump larger than
// the spare room stops mid-stream.
TEST_F(DeletionArchiveTest, SpaceGuardStopsTheDumpMidStreamAndTheGroupGoes) {
  // The tmpfs gets 256 + 6 = 262 MiB, passed as 268288k. The 12 MiB blob cannot fit in the 6 MiB
  // above the floor, so the dump starts and is then refused partway.
  constexpr std::int64_t kSpare = 6 * 1024 * 1024;
  const std::string small = dir_ + "/small";
  std::filesystem::create_directories(small);
  const std::string size = std::to_string((kDeletionFloorBytes + kSpare) / 1024) + "k";
  // Mounting needs privileges that many test environments lack.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // 12 MiB that do not compress into the dump.
  ASSERT_EQ(RunTool("/bin/sh", {"-c", "head -c 12582912 /dev/urandom > " + dir_ + "/blob"}).exit_code,
            0);
  ASSERT_EQ(RunTool(testing::kSvn, {"import", "-m", "blob", "--", dir_ + "/blob",
                                    "file://" + repo() + "/blob"})
                .exit_code,
            0);
  effects_.DeletionArchiveRoot = small + "/archive";
  // The public entry point, so the real free-space check is at work.
  base::Result<base::Time> refused = effects_.ArchiveAndDeleteFSFS(base::Background(), kRepo, kOp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errDeletionCapacity)) << refused.error().text();
  // Only the prefix is compared, because the byte counts that follow vary.
  EXPECT_EQ(refused.error().text().rfind("svnadmin dump: repository deletion capacity guard: " +
                                             effects_.DeletionArchiveRoot + ": available=",
                                         0),
            0u)
      << refused.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(effects_.DeletionArchiveRoot));
  // Three mkdir commits and the import make revision 4; the refused deletion left the repository
  // readable and complete.
  EXPECT_EQ(RunTool(testing::kSvnlook, {"youngest", repo()}).output, "4\n");
  // Neither freeze nor its dump outlives the call (a killed process may take
  // a moment to go).
  auto running = [&] {
    // Looks for the repository path in the command line of every process, which finds the command
    // and its child without knowing their ids.
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      if (ReadText(p.path().string() + "/cmdline").find(repo()) != std::string::npos) return true;
    }
    return false;
  };
  // Polls for at most 100 × 20 ms, about two seconds.
  for (int i = 0; i < 100 && running(); ++i) ::usleep(20000);
  EXPECT_FALSE(running());

  // A remount enlarges the file system in place; 400 MiB leaves room for the floor and the dump,
  // so the same operation can be retried.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=400m"), 0);
  base::Result<base::Time> done = effects_.ArchiveAndDeleteFSFS(base::Background(), kRepo, kOp);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(std::filesystem::exists(repo()));
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace torvex::repoworker
