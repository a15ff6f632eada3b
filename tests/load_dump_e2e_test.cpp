// Loading a client's dump through the built repository-control program: a
// repository created and committed to as a client does it, the dump loaded
// as its next generation and used through svnserve, the stored answers of
// repeats and refusals, and loads whose worker was killed mid-way.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "base/uuid.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/dump_testing.hpp"
#include "tests/harness/storage_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace rt = repoworker::testing;

// Default operation id of Load. Two plain Load() calls therefore are one operation and its repeat,
// and a test that wants a second, independent load must pass an id of its own.
constexpr const char* kLoadOp = "77777777-2222-4333-8444-000000000001";

// Every test starts from a source history of five revisions, its full dump in dump_, and an empty
// repository. CommitCarrier puts a dump file into that repository as r1, and Load then asks for
// that file to become the history. Look reads the outcome straight from disk with svnlook, without
// going through svnserve.
class LoadDumpE2E : public StorageE2E {
 protected:
  void SetUp() override {
    StorageE2E::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this check the steps
    // below would run with nothing prepared.
    if (IsSkipped()) return;
    // Demo accounts carry the realm quota hook as pre-commit.
    repositories_extra_ = R"(, "deletion_retention_days": 0)";
    WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})");
    // MakeHistory and Mucc report through their text: an empty string is success, anything else is
    // the error that gtest prints.
    ASSERT_EQ(rt::MakeHistory(dir_ + "/hist"), "");
    dump_ = rt::DumpOf(source());
    ASSERT_FALSE(dump_.empty());
    // Has to come before the copy below, because repo() is built from the id of the repository
    // created here.
    ASSERT_TRUE(CreateRepository("History"));
    // The empty repository as creation left it, for cases that start over.
    Tool("cp", {"-a", repo(), dir_ + "/pristine"});
  }

  std::string source() const { return dir_ + "/hist/source"; }
  std::string repo() const { return dir_ + "/repos/" + repoID(); }
  std::string spool() const { return dir_ + "/results/load-spool"; }
  std::string archive() const { return dir_ + "/results/load-dump-archive"; }

  // Commits `files` as r1 of the repository through svnserve.
  void CommitCarrier(const std::vector<std::pair<std::string, std::string>>& files) {
    // The counter gives each carrier a new directory. Importing from a reused one would bring
    // along the files of an earlier call, and r1 would no longer hold just what the caller passed.
    const std::string dir = dir_ + "/carrier-" + std::to_string(carriers_++);
    fs::create_directories(dir);
    for (const auto& [name, content] : files) WriteText(dir + "/" + name, content);
    Outcome imported = Svn({"import", "-m", "carrier", dir, url(repoID())});
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  // The repository back to its empty state.
  void Reset() {
    // The old directory has to go first: cp -a into an existing directory would place the copy
    // inside it as a subdirectory.
    fs::remove_all(repo());
    Tool("cp", {"-a", dir_ + "/pristine", repo()});
  }
  // The members in payload_members go directly behind repo_id and so must start with a comma:
  // `,"keep_last_revisions":3` gives {"repo_id":"...","keep_last_revisions":3}. The request id
  // stays the same by default even when op changes.
  control::v1::Result Load(const std::string& payload_members = "",
                           const std::string& op = kLoadOp,
                           const std::string& request = kRequest) {
    return Request("LOAD_REPOSITORY_DUMP",
                   "{\"repo_id\":\"" + repoID() + "\"" + payload_members + "}", request, op);
  }
  std::string Look(const std::vector<std::string>& args) { return Tool("svnlook", args); }
  // A spool that was never created counts as empty. The order matters, since fs::is_empty throws
  // on a missing path.
  bool SpoolEmpty() const { return !fs::exists(spool()) || fs::is_empty(spool()); }
  // The name of an archived generation without its .svn suffix, which the .meta.json and .log.xml
  // beside it share. Takes the first match in directory order, so the answer is definite only
  // while one generation is archived; empty if there is none.
  std::string ArchivedTag() {
    for (const auto& entry : fs::directory_iterator(archive())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".svn") {
        return name.substr(0, name.size() - 4);
      }
    }
    return "";
  }
  // Compares only the start of the message, so a caller can stop before a part that varies, such
  // as the free space of a file system.
  void ExpectFailed(const control::v1::Result& r, const std::string& prefix) {
    ASSERT_TRUE(r.error) << r.result.text;
    EXPECT_EQ(r.error->code, "LOAD_REPOSITORY_DUMP_FAILED");
    EXPECT_EQ(r.error->message.rfind(prefix, 0), 0u) << r.error->message;
  }

  std::string dump_;
  int carriers_ = 0;
};

TEST_F(LoadDumpE2E, DumpBecomesTheRepositoryHistory) {
  CommitCarrier({{"history.dump", dump_}});
  // Read before the load, which puts a generation with another UUID at this path.
  const std::string carrier_uuid = Look({"uuid", repo()});
  control::v1::Result loaded = Load();
  ASSERT_EQ(loaded.status, "ok") << (loaded.error ? loaded.error->message : "");
  control::v1::LoadRepositoryDumpResult body;
  ASSERT_FALSE(base::json::Decode(loaded.result.text, body));
  EXPECT_EQ(body.repo_id, repoID());
  // svnlook ends its output with a newline and the result's fields have none, hence the one added
  // here and on the next line.
  EXPECT_EQ(body.old_uuid + "\n", carrier_uuid);
  EXPECT_EQ(body.new_uuid + "\n", Look({"uuid", repo()}));
  EXPECT_EQ(body.source_revision_range, "r1:r5");
  // No ignore policy was asked for, so the answer leaves the member out altogether. For the same
  // reason svnadmin is the only tool listed below; the filtered load in the next test also names
  // svndumpfilter.
  EXPECT_EQ(loaded.result.text.find("ignore_policy_version"), std::string::npos);
  ASSERT_EQ(body.tool_versions.size(), 1u);
  EXPECT_EQ(body.tool_versions.at("svnadmin").rfind("svnadmin, version 1.", 0), 0u);

  // History, tree and log as the source has them.
  EXPECT_EQ(Look({"youngest", repo()}), "5\n");
  for (const char* rev : {"1", "2", "3", "4", "5"}) {
    EXPECT_EQ(Look({"tree", "--full-paths", "-r", rev, repo()}),
              Look({"tree", "--full-paths", "-r", rev, source()}));
    // svnlook info prints author, date and log message, so this also shows that the loaded
    // revisions keep their original dates.
    EXPECT_EQ(Look({"info", "-r", rev, repo()}), Look({"info", "-r", rev, source()}));
    // With --copy-info the source path and revision of a copy are printed, so a copy that turned
    // into a plain add would differ here.
    EXPECT_EQ(Look({"changed", "--copy-info", "-r", rev, repo()}),
              Look({"changed", "--copy-info", "-r", rev, source()}));
  }
  EXPECT_EQ(Look({"cat", "-r", "4", repo(), "bin.dat"}), Look({"cat", "-r", "4", source(), "bin.dat"}));
  EXPECT_EQ(Look({"proplist", "-v", "-r", "4", repo(), "src/main.c"}),
            Look({"proplist", "-v", "-r", "4", source(), "src/main.c"}));

  // The carrier generation, archived and frozen with its metadata.
  const std::string tag = ArchivedTag();
  ASSERT_FALSE(tag.empty());
  const std::string archived = archive() + "/" + tag + ".svn";
  // One revision and the old UUID show that the archived repository is the carrier itself, not a
  // copy of the loaded history.
  EXPECT_EQ(Look({"youngest", archived}), "1\n");
  EXPECT_EQ(Look({"uuid", archived}), carrier_uuid);
  EXPECT_NE(Tool("cat", {archived + "/FROZEN"}).find("Head: r1\n"), std::string::npos);
  const std::string meta = Tool("cat", {archive() + "/" + tag + ".meta.json"});
  EXPECT_NE(meta.find("\"reason\": \"" + std::string(kLoadOp) + "\""), std::string::npos) << meta;
  EXPECT_TRUE(fs::exists(archive() + "/" + tag + ".log.xml"));

  // The new generation's conf and hooks.
  EXPECT_EQ(Tool("cat", {repo() + "/conf/svnserve.conf"}),
            "[general]\nanon-access = none\nauth-access = write\nauthz-db = " + dir_ +
                "/repos-authz\n");
  const std::string receipt = Tool("cat", {repo() + "/conf/torvex-load-receipt.json"});
  EXPECT_NE(receipt.find("\"operation_id\": \"" + std::string(kLoadOp) + "\""), std::string::npos);
  // read_symlink throws on a regular file, so each hook must be a link and must point at the
  // installed worker.
  for (const char* hook : {"pre-lock", "pre-unlock", "pre-commit"}) {
    EXPECT_EQ(fs::read_symlink(repo() + "/hooks/" + hook).string(), kInstalledWorker) << hook;
  }
  EXPECT_TRUE(fs::exists(repo() + "/hooks/torvex-realm-quota.json"));
  EXPECT_TRUE(SpoolEmpty());

  // Commits reach the new generation through svnserve and its hooks.
  WriteText(dir_ + "/after/new.txt", "after the load\n");
  // The import goes to a new directory on top of the five loaded revisions, which makes it r6.
  Outcome after = Svn({"import", "-m", "after", dir_ + "/after", url(repoID()) + "/later"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(Look({"youngest", repo()}), "6\n");

  // The repeat gets the stored answer; any other load is refused for good.
  control::v1::LoadRepositoryDumpResult replayed;
  // Same operation id as the first load. HEAD is at r6 by now and the carrier file is gone from
  // this path, so an equal new_uuid can only come from the stored answer.
  ASSERT_FALSE(base::json::Decode(Load().result.text, replayed));
  EXPECT_EQ(replayed.new_uuid, body.new_uuid);
  EXPECT_EQ(replayed.source_revision_range, body.source_revision_range);
  const std::string other = "77777777-2222-4333-8444-000000000002";
  control::v1::Result refused = Load("", other);
  ExpectFailed(refused,
               "LOAD_REPOSITORY_DUMP: installed generation belongs to a different operation or "
               "payload");
  EXPECT_EQ(Load("", other).error->message, refused.error->message);
}

TEST_F(LoadDumpE2E, IgnorePolicyAndLastRevisions) {
  CommitCarrier({{"history.dump", dump_}});
  // Filtering comes before counting: r5 drops out, and of the remaining r1 to r4 the last three
  // are kept. They are renumbered from 1, so source r2 to r4 become r1 to r3 and youngest is 3.
  control::v1::Result loaded = Load(R"(,"apply_current_ignore_policy":true,"keep_last_revisions":3)");
  ASSERT_EQ(loaded.status, "ok") << (loaded.error ? loaded.error->message : "");
  control::v1::LoadRepositoryDumpResult body;
  ASSERT_FALSE(base::json::Decode(loaded.result.text, body));
  // r5 added only ignored files and is gone: the last three are r2..r4.
  EXPECT_EQ(body.source_revision_range, "r2:r4");
  EXPECT_EQ(body.tool_versions.count("svndumpfilter"), 1u);
  EXPECT_EQ(Look({"youngest", repo()}), "3\n");
  // The kept range opens at source r2, so the new r1 must hold the whole tree as it stood there
  // and not just what r2 changed.
  const std::string first = Look({"tree", "--full-paths", "-r", "1", repo()});
  const std::string last = Look({"tree", "--full-paths", "-r", "3", repo()});
  EXPECT_NE(first.find("README"), std::string::npos) << "whole tree in the first revision";
  for (const char* kept : {"src/main.c", "src/copy.c", "src/deep/er/", "bin.dat"}) {
    EXPECT_NE(last.find(kept), std::string::npos) << kept << "\n" << last;
  }
  for (const std::string& tree : {first, last}) {
    for (const char* gone : {".vscode", ".DS_Store", "x.tmp", "Thumbs.db"}) {
      EXPECT_EQ(tree.find(gone), std::string::npos) << gone << "\n" << tree;
    }
  }
}

TEST_F(LoadDumpE2E, RefusalsAreStoredAndLeaveTheCarrier) {
  // A valid start of a dump, to which the malformed cases add one bad record. In the lying body
  // case the header promises 99 bytes but only "PROPS-END" and its newline follow, hence "10 of 99
  // bytes" in the expected error.
  const std::string head = "SVN-fs-dump-format-version: 2\n\n";
  struct Case {
    std::string name;
    // Runs on the freshly reset repository and may also change the config or the authority record;
    // the loop below undoes both after the case.
    std::function<void()> arrange;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"head 2",
       [&] {
         CommitCarrier({{"history.dump", dump_}});
         WriteText(dir_ + "/more/m.txt", "m\n");
         // A second commit moves HEAD to 2, while a carrier must have exactly one revision.
         ASSERT_EQ(Svn({"import", "-m", "more", dir_ + "/more", url(repoID()) + "/more"}).status, 0);
       },
       "LOAD_REPOSITORY_DUMP precondition failed: repository HEAD is \"2\""},
      {"directory in r1",
       [&] {
         WriteText(dir_ + "/dirimport/d/history.dump", dump_);
         ASSERT_EQ(Svn({"import", "-m", "dir", dir_ + "/dirimport", url(repoID())}).status, 0);
       },
       "LOAD_REPOSITORY_DUMP precondition failed: repository tree at r1 is not exactly one file"},
      {"not a dump", [&] { CommitCarrier({{"notes.txt", "hello\n"}}); },
       "LOAD_REPOSITORY_DUMP: carrier does not look like an SVN dump"},
      {"lying body length",
       [&] { CommitCarrier({{"h.dump", head + "Revision-number: 1\nContent-length: 99\n\nPROPS-END\n"}}); },
       "LOAD_REPOSITORY_DUMP: dump stream ends inside a record body (10 of 99 bytes)"},
      {"oversized header line",
       [&] { CommitCarrier({{"h.dump", head + "X: " + std::string(1 << 20, 'v') + "\n\n"}}); },
       "LOAD_REPOSITORY_DUMP: dump stream has an oversized header line"},
      {"duplicate header",
       [&] { CommitCarrier({{"h.dump", head + "Revision-number: 1\nRevision-number: 1\n\n"}}); },
       "LOAD_REPOSITORY_DUMP: dump stream has a duplicate header"},
      {"carrier over max_dump_size",
       [&] {
         // Set before the commit and still in force during the load; the WriteConfig at the end of
         // the loop lifts it for the cases that follow.
         WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})",
                     R"(, "max_dump_size": 1000)");
         CommitCarrier({{"history.dump", dump_}});
       },
       "LOAD_REPOSITORY_DUMP: carrier is " + std::to_string(dump_.size()) +
           " bytes, above repositories.max_dump_size (1000 bytes)"},
      {"an svn lock",
       [&] {
         CommitCarrier({{"history.dump", dump_}});
         ASSERT_EQ(Svn({"lock", "-m", "mine", url(repoID()) + "/history.dump"}).status, 0);
       },
       "LOAD_REPOSITORY_DUMP: active locks present on carrier repository; close them or pass "
       "-break-locks:\n"},
      {"deleted record",
       [&] {
         CommitCarrier({{"history.dump", dump_}});
         // The record is changed in the working copy, so it takes the commit on the next line to
         // bring it into the authority repository.
         repoworker::testing::AuthorityRecords(wc()).Repository(repoID(), kRealm, "deleted");
         Tool("svn", {"commit", "-q", "-m", "deleted", wc()});
       },
       "LOAD_REPOSITORY_DUMP: repository is deleted"},
      {"upload shelf",
       [&] {
         CommitCarrier({{"history.dump", dump_}});
         repoworker::testing::AuthorityRecords(wc()).Repository(repoID(), kRealm, "initializing",
                                                                "upload_shelf");
         Tool("svn", {"commit", "-q", "-m", "shelf", wc()});
       },
       "LOAD_REPOSITORY_DUMP: repository is read-only for its owner"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string record = wc() + "/admin/repositories/" + repoID() + ".json";
    // Kept because some cases rewrite this record, and Reset restores only the repository
    // directory.
    const std::string saved = Tool("cat", {record});
    c.arrange();
    // Taken after arrange and before the load, so that any difference later comes from the load.
    // The long listing also shows link targets, which would reveal a blocking hook left in place.
    const std::string hooks_before = Tool("ls", {"-lA", repo() + "/hooks"});
    const std::string youngest = Look({"youngest", repo()});
    // Each case needs its own id, or it would get the stored refusal of the one before. Counting
    // from 10 keeps the suffix at two digits and the last UUID group at twelve: 1000000000 and 10,
    // then 11, and so on.
    const std::string op = "77777777-2222-4333-8444-1000000000" + std::to_string(10 + n++);
    control::v1::Result failed = Load("", op);
    ExpectFailed(failed, c.error);
    EXPECT_EQ(Load("", op).error->message, failed.error->message) << "replayed";
    EXPECT_EQ(Look({"youngest", repo()}), youngest);
    EXPECT_EQ(Tool("ls", {"-lA", repo() + "/hooks"}), hooks_before);
    EXPECT_TRUE(SpoolEmpty());
    // A refusal may come before the archive directory exists. If it does exist, only the rotation
    // lock file may be in it, as no generation was archived.
    if (fs::exists(archive())) {
      for (const auto& entry : fs::directory_iterator(archive())) {
        EXPECT_EQ(entry.path().filename(), ".rotate.lock") << entry.path();
      }
    }
    WriteText(record, saved);
    Tool("svn", {"commit", "-q", "-m", "restored", wc()});
    WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})");
  }
}

TEST_F(LoadDumpE2E, BoundedStreamOverTheLimitAndASmallSpool) {
  // A --deltas carrier is small; the bounded stream written out of it is not.
  WriteText(dir_ + "/hist/content/big", std::string(300000, 'a') + "\n");
  // The two puts add r6 and r7, each with a text of about 300000 bytes. As a delta the second is
  // tiny, but a full dump writes both texts out.
  ASSERT_EQ(rt::Mucc(source(), "big", {"put", dir_ + "/hist/content/big", "big.txt"}), "");
  WriteText(dir_ + "/hist/content/big", std::string(300000, 'a') + "b\n");
  ASSERT_EQ(rt::Mucc(source(), "big2", {"put", dir_ + "/hist/content/big", "big.txt"}), "");
  const std::string deltas = rt::DumpOf(source(), {"--deltas"});
  // Guards the premise of the test: the limit set below is the size of the deltas dump, and a full
  // dump has to exceed it.
  ASSERT_LT(deltas.size(), rt::DumpOf(source()).size());
  CommitCarrier({{"history.dump", deltas}});
  WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})",
              R"(, "max_dump_size": )" + std::to_string(deltas.size()));
  // Six of seven revisions are kept, which forces a new stream for the shorter range. The carrier
  // is exactly as large as the limit and passes; the failure comes from that second stream.
  control::v1::Result bounded = Load(R"(,"keep_last_revisions":6)");
  ExpectFailed(bounded, "svnadmin dump scratch range: repositories.max_dump_size (" +
                            std::to_string(deltas.size()) +
                            " bytes): LOAD_REPOSITORY_DUMP: dump stream exceeds byte limit");
  EXPECT_TRUE(SpoolEmpty());
  EXPECT_EQ(Look({"youngest", repo()}), "1\n");

  // A spool on a file system too small for the carrier.
  const std::string small = MountTmpfs("small-spool", "size=1m");
  WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})",
              R"(, "load_spool_root": ")" + small + "/spool\"");
  // The first failure is stored under the default id, so this load needs another one to run at
  // all.
  control::v1::Result cramped = Load("", "77777777-2222-4333-8444-000000000003");
  ExpectFailed(cramped, "LOAD_REPOSITORY_DUMP: spool (repositories.load_spool_root) " + small +
                            "/spool has ");
  // Also proves that the spool directory was created, since is_empty throws when the path is
  // missing.
  EXPECT_TRUE(fs::is_empty(small + "/spool"));
}

TEST_F(LoadDumpE2E, KilledInsideTheNewGenerationTheCarrierSurvives) {
  // The worker is killed once while svnadmin loads the new generation and once while svnadmin
  // verifies it; what is left behind must be the same.
  for (const char* verb : {"load", "verify"}) {
    SCOPED_TRACE(verb);
    // On the second pass the repository holds the history loaded by the first, and the archive
    // holds its carrier.
    Reset();
    fs::remove_all(archive());
    CommitCarrier({{"history.dump", dump_}});
    const std::string op = std::string("77777777-2222-4333-8444-0000000001") +
                           (std::string(verb) == "load" ? "01" : "02");
    fs::create_directories(dir_ + "/wrap");
    for (const char* tool : {"svnlook", "svn", "svndumpfilter"}) {
      // create_symlink fails on an existing name, and the links of the first pass are still there
      // on the second.
      fs::remove(dir_ + "/wrap/" + tool);
      fs::create_symlink(std::string("/usr/bin/") + tool, dir_ + "/wrap/" + tool);
    }
    Configure(PausingWrapper("svnadmin", verb));
    RequestAndKill("LOAD_REPOSITORY_DUMP", "{\"repo_id\":\"" + repoID() + "\"}", op);

    // The carrier keeps all its data; commits stay blocked.
    EXPECT_EQ(Look({"youngest", repo()}), "1\n");
    EXPECT_EQ(Look({"cat", repo(), "history.dump"}), dump_);
    EXPECT_FALSE(fs::is_empty(spool())) << "the killed load's spool";
    // The rotation parks the real hook under this name while a blocking one stands in as
    // pre-commit. The killed worker never moved it back.
    EXPECT_EQ(fs::read_symlink(repo() + "/hooks/pre-commit.pre-rotate").string(), kInstalledWorker);

    // Refused until an operator puts the hook back.
    Configure("/usr/bin/svnadmin");
    WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})");
    // The kill left no stored answer under this id, so the repeat runs again and stops at the
    // parked hook.
    control::v1::Result refused = Load("", op);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->message.find("already exists (crashed rotation?); resolve manually"),
              std::string::npos)
        << refused.error->message;
    // The rename replaces the blocking hook in one step, which is the manual repair the message
    // asks for.
    fs::rename(repo() + "/hooks/pre-commit.pre-rotate", repo() + "/hooks/pre-commit");

    // The refusal above is now the answer for op, so the load needs a new id: the leading 7
    // becomes a 6.
    control::v1::Result loaded = Load("", std::string(op).replace(0, 1, "6"));
    ASSERT_EQ(loaded.status, "ok") << (loaded.error ? loaded.error->message : "");
    EXPECT_EQ(fs::read_symlink(repo() + "/hooks/pre-commit").string(), kInstalledWorker)
        << "never the blocking hook";
    EXPECT_EQ(Look({"youngest", repo()}), "5\n");
    EXPECT_TRUE(SpoolEmpty()) << "stale spool removed";
  }
}

}  // namespace
}  // namespace torvex::e2e
