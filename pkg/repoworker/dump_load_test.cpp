/*
 * Runs whole dump loads through DumpLoadService on real Subversion repositories under a temporary
 * directory. The fixture builds a source history of five revisions, dumps it and commits the dump
 * as the single file of a carrier repository, which a load must then replace with the history
 * inside it. The tests look at the resulting repository, the receipt in its conf directory, the
 * archive and the spool. A refused load has to leave the carrier's tree as it was, and a load
 * killed midway has to be finished by repeating the same operation. Capacity, spool naming and
 * ignore patterns are tested by direct calls.
 */
#include "pkg/repoworker/dump_load.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "internal/svnrotate/journal.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/dump_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
using testing::MakeCarrier;
using testing::ReadText;
using testing::RunTool;
using testing::TreeOf;
using testing::WriteText;

// The ownership records give kRepo to kRealm and not to kOther. kOp and kOp2 differ in their first
// character alone, which is enough to make them two operations.
constexpr const char* kRepo = "5a1d0c3e-7b2f-4e6a-9c8d-1f2e3d4c5b6a";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOther = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOp = "0c9e6f4a-2b1d-4a3c-8e5f-6d7c8b9a0f1e";
constexpr const char* kOp2 = "1c9e6f4a-2b1d-4a3c-8e5f-6d7c8b9a0f1e";

// Source, repositories, records, spool and archive of a test all lie under dir_, so a test may
// destroy or rebuild them freely. service_ is an ordinary member that tests reconfigure before a
// load.
class DumpLoad : public ::testing::Test {
 protected:
  // The steps depend on each other: the history must exist before it is dumped, and the dump
  // before it is committed to the carrier. The helpers answer with an empty string on success. A
  // failed ASSERT here keeps gtest from running the test body.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("dump-load-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    records_ = std::make_unique<testing::AuthorityRecords>(dir_ + "/wc");
    // Without this record a load stops at the ownership check, before it looks at the carrier.
    records_->Repository(kRepo, kRealm);
    ASSERT_EQ(testing::MakeHistory(dir_), "");
    dump_ = testing::DumpOf(source());
    ASSERT_FALSE(dump_.empty());
    ASSERT_EQ(MakeCarrier(repo(), {{"history.dump", dump_}}), "");
    service_.ServiceWC = dir_ + "/wc";
    service_.RepositoriesRoot = dir_ + "/repos";
    service_.ArchiveDir = dir_ + "/results/load-dump-archive";
    service_.DataAuthzFile = dir_ + "/repos-authz";
    service_.SVNAdmin = testing::kSvnadmin;
    service_.SVNLook = testing::kSvnlook;
    service_.SVNDumpFilter = "/usr/bin/svndumpfilter";
    service_.SpoolRoot = dir_ + "/results/load-spool";
  }
  void TearDown() override {
    // The checkpoint hook is global to svnrotate and outlives the fixture, so it goes back to
    // doing nothing before the next test.
    svnrotate::swapCheckpoint = [](std::string_view) {};
    fs::remove_all(dir_);
  }

  std::string source() const { return dir_ + "/source"; }
  // The service is given only a root and a repository id, so this path has to stay
  // RepositoriesRoot plus kRepo.
  std::string repo() const { return dir_ + "/repos/" + kRepo; }
  // The defaults describe the plain load: whole history, no filter, asked by the owner. Calling it
  // twice without arguments therefore repeats one operation with one payload.
  base::Result<LoadedDump> Load(const std::string& op = kOp, bool ignore = false,
                                std::optional<std::int64_t> keep = std::nullopt,
                                const std::string& realm = kRealm) {
    return service_.Load(base::Background(), realm, kRepo, op, ignore, keep);
  }
  // A missing spool root passes too, since a load refused early may never have created it. Once
  // the root exists, it must hold nothing.
  void ExpectNoSpool() {
    const std::string spool = dir_ + "/results/load-spool";
    if (!fs::exists(spool)) return;
    EXPECT_TRUE(fs::is_empty(spool));
  }
  // svnlook ends its answer with a newline, which is cut here so that the value compares equal to
  // the UUIDs in LoadedDump.
  std::string uuid(const std::string& path) {
    std::string out = RunTool(testing::kSvnlook, {"uuid", path}).output;
    return out.substr(0, out.find('\n'));
  }

  std::string dir_;
  std::string dump_;
  std::unique_ptr<testing::AuthorityRecords> records_;
  DumpLoadService service_;
};

// Follows one plain load from carrier to installed history, then asks again in ways that must
// replay the answer or be refused.
TEST_F(DumpLoad, HistoryReplacesTheCarrierAndItsRepeatReplays) {
  // Has to be read before the load, because afterwards the same path holds another repository.
  const std::string carrier_uuid = uuid(repo());
  base::Result<LoadedDump> got = Load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->OldUUID, carrier_uuid);
  EXPECT_EQ(got->NewUUID, uuid(repo()));
  // svnadmin writes the source's UUID into the dump, yet the installed repository must not take it
  // over.
  EXPECT_NE(got->NewUUID, uuid(source()));
  EXPECT_EQ(got->SourceRevisionRange, "r1:r5");
  ASSERT_EQ(got->ToolVersions.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the minor version of the installed
  // Subversion open.
  EXPECT_EQ(got->ToolVersions.at("svnadmin").rfind("svnadmin, version 1.", 0), 0u);
  for (const char* rev : {"1", "3", "5"}) EXPECT_EQ(TreeOf(repo(), rev), TreeOf(source(), rev));
  EXPECT_EQ(RunTool(testing::kSvnlook, {"cat", "-r", "4", repo(), "bin.dat"}).output,
            RunTool(testing::kSvnlook, {"cat", "-r", "4", source(), "bin.dat"}).output);
  EXPECT_EQ(ReadText(repo() + "/conf/svnserve.conf"),
            "[general]\nanon-access = none\nauth-access = write\nauthz-db = " + dir_ +
                "/repos-authz\n");
  const std::string receipt = ReadText(repo() + "/conf/torvex-load-receipt.json");
  EXPECT_NE(receipt.find("\"schema\": \"torvex.load-receipt.v1\""), std::string::npos);
  // An absent bound is stored as an explicit null, so the receipt tells a load without a bound
  // from one with a number.
  EXPECT_NE(receipt.find("\"keep_last_revisions\": null"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("\"SourceRevisionRange\": \"r1:r5\""), std::string::npos);
  EXPECT_EQ(receipt.find("dump_range"), std::string::npos);
  EXPECT_EQ(fs::status(repo() + "/conf/torvex-load-receipt.json").permissions(), fs::perms(0600));
  ExpectNoSpool();

  // The same operation and payload: the stored answer, nothing loaded.
  const std::string head = RunTool(testing::kSvnlook, {"youngest", repo()}).output;
  base::Result<LoadedDump> again = Load();
  ASSERT_TRUE(again) << again.error().text();
  // Equality covers all four fields, NewUUID included, so the answer must be the first load's own
  // and not merely a similar one.
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(RunTool(testing::kSvnlook, {"youngest", repo()}).output, head);

  const std::string foreign =
      "LOAD_REPOSITORY_DUMP: installed generation belongs to a different operation or payload";
  // Each of the three differs from the first load in one point: the operation id, the filter flag
  // or the bound. The options thus count as part of the payload, and reusing kOp with others is
  // refused.
  for (const auto& other : {Load(kOp2), Load(kOp, true), Load(kOp, false, 2)}) {
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), foreign);
  }

  // The receipt is believed only while the archive agrees with it.
  const std::string tag = got->SourceRevisionRange.empty() ? "" : [&] {
    // The archive names its files by a tag the test can't know beforehand, so the tag is recovered
    // from the metadata file's name.
    for (const auto& e : fs::directory_iterator(service_.ArchiveDir)) {
      const std::string n = e.path().filename().string();
      // ".meta.json" has 10 characters; asking for more than 10 ensures that something is left
      // over as the tag.
      if (n.size() > 10 && n.substr(n.size() - 10) == ".meta.json") return n.substr(0, n.size() - 10);
    }
    return std::string();
  }();
  ASSERT_FALSE(tag.empty());
  const std::string meta = service_.ArchiveDir + "/" + tag + ".meta.json";
  const std::string stored = ReadText(meta);
  std::string changed = stored;
  // The text searched for is 13 characters long. The carrier was at r1, so old_head is 1; if the
  // wording of the metadata changed, find would give npos and replace would throw instead of
  // leaving the file as it was.
  changed.replace(changed.find("\"old_head\": 1"), 13, "\"old_head\": 2");
  WriteText(meta, changed);
  base::Result<LoadedDump> differs = Load();
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), "LOAD_REPOSITORY_DUMP: archive metadata differs from receipt");
  fs::remove(meta);
  base::Result<LoadedDump> missing = Load();
  ASSERT_FALSE(missing);
  // The cause stays reachable through ErrnoOf, so a missing archive file can be told from one that
  // differs.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT) << missing.error().text();
}

// The filter acts before the bound. Counting three back from the unfiltered r5 would start at r3,
// whereas counting from r4, the last revision left after filtering, starts at r2.
TEST_F(DumpLoad, IgnorePolicyAndLastRevisions) {
  base::Result<LoadedDump> got = Load(kOp, true, 3);
  ASSERT_TRUE(got) << got.error().text();
  // r5 held only ignored files and is dropped; the last three of r1..r4
  // remain, numbered from r1 in the scratch repository.
  EXPECT_EQ(got->SourceRevisionRange, "r2:r4");
  EXPECT_EQ(got->ToolVersions.count("svndumpfilter"), 1u);
  // r2, r3 and r4 of the source have become r1, r2 and r3, so the youngest number is 3 although
  // the reported range ends at r4.
  EXPECT_EQ(RunTool(testing::kSvnlook, {"youngest", repo()}).output, "3\n");
  // The first revision carries the whole tree as of the bound.
  const std::string first = TreeOf(repo(), "1");
  EXPECT_NE(first.find("README"), std::string::npos) << first;
  EXPECT_NE(first.find("src/main.c"), std::string::npos) << first;
  const std::string last = TreeOf(repo(), "3");
  for (const char* kept : {"bin.dat", "src/copy.c", "src/deep/er/"}) {
    EXPECT_NE(last.find(kept), std::string::npos) << kept << "\n" << last;
  }
  // Both ends are checked, because the full tree in the first revision could bring back ignored
  // files that were added before the bound.
  for (const std::string& tree : {first, last}) {
    for (const char* gone : {".vscode", ".DS_Store", "x.tmp", "Thumbs.db"}) {
      EXPECT_EQ(tree.find(gone), std::string::npos) << gone << "\n" << tree;
    }
  }
  // Versioned properties have to come through the filter and the bound as well as file contents.
  EXPECT_EQ(RunTool(testing::kSvnlook, {"propget", repo(), "owner", "src"}).output, "someone");
  ExpectNoSpool();
}

// A bound larger than the history is no error: 99 asked of five revisions gives r1:r5.
TEST_F(DumpLoad, BoundBeyondTheHistoryKeepsItAllAndAMuteSvnadminStillLoads) {
  // An svnadmin that cannot tell its version.
  const std::string mute = dir_ + "/bin/svnadmin";
  // The wrapper fails for --version alone and hands everything else to the real svnadmin, so that
  // only the version query is disturbed.
  WriteText(mute, "#!/bin/sh\n[ \"$1\" = --version ] && exit 1\nexec /usr/bin/svnadmin \"$@\"\n");
  fs::permissions(mute, fs::perms(0755));
  // The generation load takes svn from beside svnadmin.
  fs::create_symlink(testing::kSvn, dir_ + "/bin/svn");
  service_.SVNAdmin = mute;
  base::Result<LoadedDump> got = Load(kOp, false, 99);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->SourceRevisionRange, "r1:r5");
  // An unreadable version is recorded as an empty string under the tool's name. svndumpfilter has
  // no entry, since this load didn't filter.
  EXPECT_EQ(got->ToolVersions, (std::map<std::string, std::string>{{"svnadmin", ""}}));
  EXPECT_EQ(TreeOf(repo(), "5"), TreeOf(source(), "5"));
}

// Each case breaks one condition, loads, and then checks that the carrier's tree is unchanged and
// that neither a receipt nor a spool was left behind.
TEST_F(DumpLoad, RefusalsBeforeAnythingChanges) {
  // arrange spoils the state and load makes the request. They are separate so that the tree can be
  // recorded between them.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<base::Result<LoadedDump>()> load;
    std::string error;  // prefix
  };
  // An ASSERT inside a lambda returns from the lambda only. A failure here is recorded, but the
  // surrounding loop goes on.
  auto carrier = [&](const std::vector<std::pair<std::string, std::string>>& files) {
    fs::remove_all(repo());
    ASSERT_EQ(MakeCarrier(repo(), files), "");
  };
  const std::vector<Case> cases = {
      {"keep zero", [] {}, [&] { return Load(kOp, false, 0); },
       "LOAD_REPOSITORY_DUMP: keep_last_revisions must be positive"},
      {"no filter", [&] { service_.SVNDumpFilter = "svndumpfilter"; },
       [&] { return Load(kOp, true); },
       "LOAD_REPOSITORY_DUMP: apply_current_ignore_policy requires svndumpfilter to be configured"},
      {"spool root /", [&] { service_.SpoolRoot = "/"; }, [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP: spool root must be a dedicated directory"},
      {"relative svnlook", [&] { service_.SVNLook = "svnlook"; }, [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP: svnlook must be an absolute path"},
      {"another realm", [] {}, [&] { return Load(kOp, false, std::nullopt, kOther); },
       "LOAD_REPOSITORY_DUMP: authenticated realm does not own this repository"},
      {"deleted record", [&] { records_->Repository(kRepo, kRealm, "deleted"); },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: repository is deleted"},
      {"upload shelf", [&] { records_->Repository(kRepo, kRealm, "active", "upload_shelf"); },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: repository is read-only for its owner"},
      {"no record", [&] { fs::remove(dir_ + "/wc/admin/repositories/" + kRepo + ".json"); },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: canonical repository record: "},
      {"foreign record",
       [&] {
         // The record lies under kRepo's file name but carries kOp as its repo_id, so the name and
         // the content disagree while the owner and the state are fine.
         WriteText(dir_ + "/wc/admin/repositories/" + kRepo + ".json",
                   std::string("{\"schema\":\"torvex.repository/v1\",\"repo_id\":\"") + kOp +
                       "\",\"owner_realm_id\":\"" + kRealm + "\",\"state\":\"active\"}");
       },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: canonical repository record is invalid"},
      {"head 2",
       [&] { ASSERT_EQ(testing::Mucc(repo(), "more", {"put", "/dev/null", "more"}), ""); },
       [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP precondition failed: repository HEAD is \"2\", want exactly r1"},
      {"directory in r1",
       [&] {
         // Built by hand because the carrier helper takes files, not directories. HEAD is still
         // r1, so the revision check passes and the tree check has to refuse.
         fs::remove_all(repo());
         ASSERT_EQ(RunTool(testing::kSvnadmin, {"create", repo()}).exit_code, 0);
         ASSERT_EQ(testing::Mucc(repo(), "dir", {"mkdir", "d"}), "");
       },
       [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP precondition failed: repository tree at r1 is not exactly one file "
       "at the repo root: \"/\\nd/\\n\""},
      {"two files", [&] { carrier({{"a.dump", dump_}, {"b.dump", dump_}}); },
       [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP precondition failed: repository tree at r1 is not exactly one file"},
      {"not a dump", [&] { carrier({{"notes.txt", "hello\n"}}); }, [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP: carrier does not look like an SVN dump (missing format header)"},
      {"lying body length",
       [&] {
         // The header promises 99 bytes and nothing follows it, hence "0 of 99" in the error.
         carrier({{"h.dump",
                   "SVN-fs-dump-format-version: 2\n\nRevision-number: 1\nContent-length: 99\n\n"}});
       },
       [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP: dump stream ends inside a record body (0 of 99 bytes)"},
      {"oversized header line",
       [&] {
         // The value alone fills the limit of 1048576 bytes; with "X: " and the newline the line
         // is 4 bytes too long.
         carrier({{"h.dump", "SVN-fs-dump-format-version: 2\n\nX: " + std::string(1 << 20, 'v') +
                                 "\n\n"}});
       },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: dump stream has an oversized header line"},
      {"duplicate header",
       [&] {
         carrier({{"h.dump",
                   "SVN-fs-dump-format-version: 2\n\nRevision-number: 1\nRevision-number: 1\n\n"}});
       },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: dump stream has a duplicate header"},
      {"carrier over the limit",
       [&] { service_.MaxDumpBytes = static_cast<std::int64_t>(dump_.size()) - 1; },
       [&] { return Load(); },
       "LOAD_REPOSITORY_DUMP: carrier is " + std::to_string(dump_.size()) +
           " bytes, above repositories.max_dump_size (" + std::to_string(dump_.size() - 1) +
           " bytes)"},
      {"too little space",
       [&] {
         // Replaces the free-space query with a fixed 1000 bytes, so that the refusal doesn't
         // depend on the machine.
         service_.available = [](const base::Context&, const std::string&) {
           return base::Result<std::int64_t>(1000);
         };
       },
       [&] { return Load(); }, "LOAD_REPOSITORY_DUMP: spool (repositories.load_spool_root) "},
  };
  const std::string carrier_uuid = uuid(repo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full copy of the service undoes whatever a case changes in tools, limits, roots or hooks.
    DumpLoadService saved = service_;
    c.arrange();
    // Taken after arrange, since several cases replace the repository or commit to it; the load
    // alone is under test.
    const std::string before = TreeOf(repo(), "HEAD");
    base::Result<LoadedDump> got = c.load();
    ASSERT_FALSE(got);
    // Only the start is compared, because some errors go on with paths, sizes or system texts.
    EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    EXPECT_EQ(TreeOf(repo(), "HEAD"), before);
    EXPECT_FALSE(fs::exists(repo() + "/conf/torvex-load-receipt.json"));
    ExpectNoSpool();
    service_ = saved;
    // Records and carrier are rebuilt after every case, needed or not, so that the order of the
    // cases doesn't matter.
    records_->Repository(kRepo, kRealm);
    carrier({{"history.dump", dump_}});
  }
}

// Shows that the byte limit also holds for the stream produced from the carrier, and not just for
// the carrier itself.
TEST_F(DumpLoad, LimitStopsAFilteredOrBoundedStream) {
  // A --deltas carrier is small; its bounded form, with full texts, is not.
  // The filter passes deltas on as they are, so both roads stop at the bound.
  WriteText(dir_ + "/content/big", std::string(400000, 'a') + "\n");
  ASSERT_EQ(testing::Mucc(source(), "big", {"put", dir_ + "/content/big", "big.txt"}), "");
  // The second version differs from the first by one byte: a few bytes as a delta, but about
  // 400000 more as a full text.
  WriteText(dir_ + "/content/big", std::string(400000, 'a') + "b\n");
  ASSERT_EQ(testing::Mucc(source(), "big2", {"put", dir_ + "/content/big", "big.txt"}), "");
  const std::string deltas = testing::DumpOf(source(), {"--deltas"});
  fs::remove_all(repo());
  ASSERT_EQ(MakeCarrier(repo(), {{"history.dump", deltas}}), "");
  // The limit equals the carrier's size, which is still allowed, so the load gets past the carrier
  // check and fails on the later stream.
  service_.MaxDumpBytes = static_cast<std::int64_t>(deltas.size());
  // Guards the premise: if the deltas didn't make the dump smaller, the limit would prove nothing.
  ASSERT_LT(deltas.size(), testing::DumpOf(source()).size());
  for (bool ignore : {false, true}) {
    // The source now has seven revisions, so a bound of 7 cuts none of them off but still sends
    // the load through the scratch repository.
    base::Result<LoadedDump> got = Load(kOp, ignore, 7);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "svnadmin dump scratch range: repositories.max_dump_size (" +
                  std::to_string(deltas.size()) +
                  " bytes): LOAD_REPOSITORY_DUMP: dump stream exceeds byte limit")
        << ignore;
    ExpectNoSpool();
    EXPECT_EQ(RunTool(testing::kSvnlook, {"youngest", repo()}).output, "1\n");
  }
}

// Calls checkCapacity directly with an invented amount of free space, to fix the exact byte at
// which a load is refused.
TEST_F(DumpLoad, CapacityNeeds) {
  std::vector<std::string> asked;
  std::int64_t free_bytes = 0;
  // free_bytes is captured by reference, so each assignment below changes the next answer; asked
  // keeps the roots in the order they were queried.
  service_.available = [&](const base::Context&, const std::string& root) {
    asked.push_back(root);
    return base::Result<std::int64_t>(free_bytes);
  };
  const std::int64_t gib = 1073741824;
  fs::create_directories(service_.SpoolRoot);
  // Spool and repositories share the temporary file system here.
  free_bytes = 2254857830;
  // 2254857830 is twice 1073741824 plus a tenth of it rounded down, 107374182. An amount exactly
  // equal to the need is enough.
  EXPECT_FALSE(service_.checkCapacity(base::Background(), gib, false, false));
  // On a shared file system a single query, for the spool root, covers both needs.
  EXPECT_EQ(asked, std::vector<std::string>{service_.SpoolRoot});
  free_bytes -= 1;
  EXPECT_EQ(service_.checkCapacity(base::Background(), gib, false, false).text(),
            "LOAD_REPOSITORY_DUMP: spool (repositories.load_spool_root) " + service_.SpoolRoot +
                " has 2254857829 bytes free, loading a 1073741824-byte carrier needs about "
                "2254857830");
  // Separate devices: each root its own need.
  service_.SpoolRoot = "/dev/shm";
  // Emptied so that the next comparison sees only the queries made with the new spool root.
  asked.clear();
  // With both flags set the need is three times 1073741824 plus the same 107374182.
  free_bytes = 3328599654;
  EXPECT_FALSE(service_.checkCapacity(base::Background(), gib, true, true));
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/shm", service_.RepositoriesRoot}));
  // 77594624 is 10485760 plus 67108864. For this small carrier the addition is far more than a
  // tenth, and setting the first flag alone is enough to exceed the amount.
  free_bytes = 77594624;
  EXPECT_FALSE(service_.checkCapacity(base::Background(), 10485760, false, false));
  EXPECT_TRUE(service_.checkCapacity(base::Background(), 10485760, true, false));
  EXPECT_EQ(service_.checkCapacity(base::Background(), -1, false, false).text(),
            "LOAD_REPOSITORY_DUMP: negative carrier size");
  // The largest possible size must end in an error; a sum that wrapped round could look small
  // enough to fit.
  EXPECT_FALSE(service_.checkCapacity(base::Background(), INT64_MAX, true, true).text().empty());
}

// Making a new spool first clears away what killed loads left, but only directories named "load-"
// plus digits.
TEST_F(DumpLoad, SpoolsOfKilledLoadsAreRemoved) {
  // The nested directory makes the leftover non-empty, so removing it has to be recursive.
  fs::create_directories(service_.SpoolRoot + "/load-123/scratch.svn");
  fs::create_directories(service_.SpoolRoot + "/load-x1");  // not a spool name: kept
  WriteText(service_.SpoolRoot + "/load-77", "a file");     // not a directory: kept
  base::Result<std::string> spool = service_.operationSpool(kOp);
  ASSERT_TRUE(spool) << spool.error().text();
  EXPECT_FALSE(fs::exists(service_.SpoolRoot + "/load-123"));
  EXPECT_TRUE(fs::exists(service_.SpoolRoot + "/load-x1"));
  EXPECT_TRUE(fs::exists(service_.SpoolRoot + "/load-77"));
  // Only the owner may enter the spool, which holds repository content while a load runs.
  EXPECT_EQ(fs::status(*spool).permissions(), fs::perms(0700));
  // These names would denote the spool root itself, its parent or a path further down, so they
  // can't serve as one directory's name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    base::Result<std::string> refused = service_.operationSpool(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "LOAD_REPOSITORY_DUMP: operation id is not a valid spool name");
  }
}

// Kills a load at each of four points of the swap in a child process, then repeats it in the
// parent as a restarted worker would.
TEST_F(DumpLoad, KilledDuringTheSwapTheRepeatAnswersFromTheReceipt) {
  for (const char* step : {"prepared", "installed", "frozen", "cleaned"}) {
    SCOPED_TRACE(step);
    fs::remove_all(repo());
    // The archive goes as well as the repository, so that nothing from the previous step's load
    // can answer for this one.
    fs::remove_all(service_.ArchiveDir);
    ASSERT_EQ(MakeCarrier(repo(), {{"history.dump", dump_}}), "");
    // Read before the fork: depending on the step, the child may already have put the new
    // repository at this path.
    const std::string carrier_uuid = uuid(repo());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The hook is set in the child's copy of memory only, so the parent's later loads run
      // through.
      svnrotate::swapCheckpoint = [step](std::string_view at) {
        // _exit skips destructors and the fixture's cleanup, which leaves the files on disk as a
        // sudden death would.
        if (at == step) ::_exit(9);
      };
      (void)Load();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Code 9 proves that the step was reached. A load that ended without passing it would exit
    // with 0, and the test would prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    // A swap left at "prepared" may be resumed only by the operation that began it. The refused
    // kOp2 must also leave it intact for the repeat below.
    if (std::string_view(step) == "prepared") {
      base::Result<LoadedDump> foreign = Load(kOp2);
      ASSERT_FALSE(foreign);
      EXPECT_EQ(foreign.error().text(),
                "LOAD_REPOSITORY_DUMP recovery: prepared swap belongs to another operation");
    }
    base::Result<LoadedDump> again = Load();
    ASSERT_TRUE(again) << again.error().text();
    // The carrier may already be gone from its path, yet the repeat still has to report its UUID.
    EXPECT_EQ(again->OldUUID, carrier_uuid);
    EXPECT_EQ(again->NewUUID, uuid(repo()));
    EXPECT_EQ(again->SourceRevisionRange, "r1:r5");
    EXPECT_EQ(TreeOf(repo(), "5"), TreeOf(source(), "5"));
  }
}

// Each pattern yields four arguments: the name itself and its content, both at the root and at any
// depth. 96 arguments thus stand for 24 patterns.
TEST(IgnorePatternArgs, EveryPatternAtAnyDepthWithItsContent) {
  base::Result<std::vector<std::string>> args = ignorePatternArgs();
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 96u);
  // Offset 28 is seven groups of four, so this is the eighth pattern's group.
  EXPECT_EQ(std::vector<std::string>(args->begin() + 28, args->begin() + 32),
            (std::vector<std::string>{".vscode", ".vscode/*", "*/.vscode", "*/.vscode/*"}));
}

}  // namespace
}  // namespace torvex::repoworker
