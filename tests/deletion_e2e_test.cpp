// Repository deletion through the built repository-control program: the
// commit block seen by a client committing through svnserve, the withdrawal,
// the verified archive with its retention, the refusals, the space guard,
// the reaper, and deletions killed while a tool runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/commit_block.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/deletion_commands.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/harness/storage_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Default ids for Delete() and SendRaw(). Calling Delete() twice with them repeats one request,
// which the replay and resume tests depend on; a test that wants a separate deletion passes its
// own operation id.
constexpr const char* kDeleteOp = "44444444-2222-4333-8444-555555555555";
constexpr const char* kDeleteRequest = "55555555-2222-4333-8444-555555555555";
// Owner of the one repository that the requesting client's realm may not delete.
constexpr const char* kOtherRealm = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";

class DeletionE2E : public StorageE2E {
 protected:
  // A repository of `owner` with two revisions and its canonical record,
  // listed in the client's view when the realm owns it.
  std::string Seed(const std::string& repo_id, const std::string& owner = kRealm,
                   const std::string& purpose = "") {
    // The records are written into the working copy and take effect only with the commit below, so
    // each call adds a commit to the service repository. Tests that compare its log must read it
    // after seeding.
    repoworker::testing::AuthorityRecords records(wc());
    records.Repository(repo_id, owner, "active", purpose);
    // --force makes svn add descend into the working copy root, which is already versioned, and
    // pick up the new files instead of stopping there.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "seed", wc()});
    const std::string repo = dir_ + "/repos/" + repo_id;
    fs::create_directories(dir_ + "/repos");
    Tool("svnadmin", {"create", repo});
    WriteText(dir_ + "/seed/a.txt", "one\n");
    // The import makes revision 1 and the mkdir revision 2. The checks for a youngest revision of
    // "2\n" rest on exactly these two commits.
    Tool("svn", {"import", "-q", "-m", "first", dir_ + "/seed", "file://" + repo + "/one"});
    Tool("svn", {"mkdir", "-q", "-m", "second", "file://" + repo + "/two"});
    return repo;
  }
  // Returns the raw outcome, so a caller can also look at a failing exit status and at stderr.
  // Delete() wraps it for requests that are expected to be answered.
  Outcome SendRaw(const std::string& type, const std::string& payload,
                  const std::string& op = kDeleteOp, const std::string& request = kDeleteRequest) {
    return RunInstalled({TORVEX_WORKER_PATH, "repository-control", kClient},
                        Ticket(type, payload, op, request));
  }
  control::v1::Result Delete(const std::string& repo_id, const std::string& op = kDeleteOp,
                             const std::string& request = kDeleteRequest) {
    Outcome o = SendRaw("DELETE_REPOSITORY", R"({"repo_id":")" + repo_id + "\"}", op, request);
    // A refused deletion still exits with 0: the refusal travels in the result's error field, and
    // callers check that or the status.
    EXPECT_EQ(o.status, 0) << o.err;
    return ParseLine(o.out);
  }
  // The common stem of the two archive files: callers append .json for the metadata and .svndump
  // for the dump. The operation id is part of the name, so a test with its own id has to pass it
  // here too.
  std::string ArchiveBase(const std::string& repo_id, const std::string& op = kDeleteOp) const {
    return dir_ + "/results/deleted-repositories/" + repo_id + "-" + op;
  }
  // The archived dump loaded into a fresh repository: youngest and tree.
  std::pair<std::string, std::string> Reload(const std::string& repo_id) {
    // One copy for each repository id; svnadmin create refuses a path that already holds a
    // repository, so a test can reload a given id once.
    const std::string copy = dir_ + "/reloaded-" + repo_id;
    Tool("svnadmin", {"create", copy});
    // svnadmin load reads the dump from standard input, so a shell is used for the redirection.
    Tool("sh", {"-c", "/usr/bin/svnadmin load -q " + copy + " < " + ArchiveBase(repo_id) + ".svndump"});
    return {Tool("svnlook", {"youngest", copy}), Tool("svnlook", {"tree", copy})};
  }
  // Returns the whole record, not just its stage; callers search it for the quoted stage name.
  std::string DeletionStage(const std::string& op = kDeleteOp) {
    return Tool("cat", {dir_ + "/results/backend/delete-" + op + ".json"});
  }
  // The repository opens with both revisions, or a verified archive of them
  // exists.
  void ExpectNothingLost(const std::string& repo_id) {
    // A repository that is still present has to be complete in itself, and an archive is not asked
    // for. Only when it is gone must the archive load. The lookup uses kDeleteOp, so this helper
    // fits only deletions made with the default operation id.
    const std::string repo = dir_ + "/repos/" + repo_id;
    if (fs::exists(repo)) {
      EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "2\n");
      Tool("svnadmin", {"verify", "-q", repo});
      return;
    }
    auto found = repoworker::loadDeletionArchive(ArchiveBase(repo_id) + ".json",
                                                 ArchiveBase(repo_id) + ".svndump", repo_id,
                                                 kDeleteOp);
    // Two levels are checked: the outer result fails when loading reports an error, the inner
    // value is false when there is no archive to load.
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(*found) << "neither the repository nor its archive";
  }
};

TEST_F(DeletionE2E, DeletesThroughTheArchiveAndReplays) {
  // Created, committed to and activated through the worker.
  ASSERT_EQ(Request("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                    "88888888-2222-4333-8444-000000000001")
                .status,
            "ok");
  ASSERT_EQ(Request("CREATE_REPOSITORY", R"({"name":"Docs"})").status, "ok");
  // Creation takes a name, not an id, so the id has to be looked up afterwards.
  const std::string id = repoID();
  const std::string repo = dir_ + "/repos/" + id;
  WriteText(dir_ + "/import/a.txt", "hello\n");
  ASSERT_EQ(Svn({"import", "-m", "first", dir_ + "/import", url(id)}).status, 0);
  ASSERT_EQ(Svn({"mkdir", "-m", "second", url(id) + "/docs"}).status, 0);
  ASSERT_EQ(Request("INITIAL_COMMIT", R"({"repo_id":")" + id + R"(","revision":1,"paths":1})",
                    "88888888-2222-4333-8444-000000000002")
                .status,
            "ok");
  const std::string view = "clients/" + std::string(kClient) + "/view.json";
  // Confirms that the view lists the repository now; without this, its absence after the deletion
  // would prove nothing.
  ASSERT_NE(Tool("svnlook", {"cat", dir_ + "/svc-repo", view}).find(id), std::string::npos);
  // Taken now because the repository is gone after the deletion; the reloaded archive is compared
  // with it.
  const std::string tree = Tool("svnlook", {"tree", repo});

  // Rounded down so that a deadline kept in whole seconds still passes. If the request began at
  // 12:00:00.7 and was stamped 12:00:00, an unrounded lower bound would lie 0.7 seconds after the
  // correct deadline.
  const base::Time before = base::Clock::SystemNow().truncate_to_seconds();
  control::v1::Result deleted = Delete(id);
  const base::Time after = base::Clock::SystemNow();
  ASSERT_EQ(deleted.status, "ok") << (deleted.error ? deleted.error->message : "");
  control::v1::DeleteRepositoryResult body;
  // Decode returns an error value, so false means that the body was parsed.
  ASSERT_FALSE(base::json::Decode(deleted.result.text, body));
  EXPECT_EQ(body.repo_id, id);
  base::Result<base::Time> retain = base::ParseRFC3339(body.retain_until);
  ASSERT_TRUE(retain);
  // The retention is 30 days, 720 hours, counted from some moment between the two clock readings.
  EXPECT_GE(*retain, before.add(std::chrono::hours(24 * 30)));
  EXPECT_LE(*retain, after.add(std::chrono::hours(24 * 30)));

  // One withdrawal commit; no view lists the repository any more.
  const std::string log = Tool("svn", {"log", "file://" + dir_ + "/svc-repo"});
  const std::string message = "torvex: delete repository " + id;
  EXPECT_NE(log.find(message), std::string::npos) << log;
  // The first and the last match are at the same position, so the message occurs exactly once.
  EXPECT_EQ(log.find(message), log.rfind(message)) << log;
  for (const char* client : {kClient, kReadOnlyClient}) {
    const std::string v = Tool("svnlook", {"cat", dir_ + "/svc-repo",
                                           "clients/" + std::string(client) + "/view.json"});
    EXPECT_EQ(v.find(id), std::string::npos) << v;
  }
  EXPECT_FALSE(fs::exists(repo));
  // The scratch repository used to verify the dump sits beside the real ones under a hidden name
  // and must be gone as well.
  EXPECT_FALSE(fs::exists(dir_ + "/repos/.verify-delete-" + std::string(kDeleteOp)));
  // Two revisions, from the import and the mkdir. INITIAL_COMMIT added none to this repository.
  EXPECT_EQ(Reload(id), std::make_pair(std::string("2\n"), tree));

  // The repeat replays the stored answer and commits nothing.
  control::v1::Result again = Delete(id);
  // The repository no longer exists, so this answer cannot come from a second run. Comparing the
  // text also shows that retain_until was not computed afresh.
  EXPECT_EQ(again.result.text, deleted.result.text);
  EXPECT_EQ(Tool("svn", {"log", "file://" + dir_ + "/svc-repo"}), log);

  // Recovery of the deletion finds its receipt and its archive.
  const std::string key = dir_ + "/recovery-key";
  Tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key});
  std::string public_key = Tool("cat", {key + ".pub"});
  // Drops the newline at the end of the .pub file; a raw line break inside a JSON string would
  // make the payload invalid.
  public_key.pop_back();
  // Uses the operation id of the deletion, which is how the receipt is found, with a request id of
  // its own so that it is not taken for a repeat of the deletion.
  Outcome prepared =
      SendRaw("PREPARE_REPOSITORY_RECOVERY",
              R"({"repo_id":")" + id + R"(","recovery_public_key":")" + public_key + "\"}",
              kDeleteOp, "55555555-2222-4333-8444-000000000007");
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  control::v1::Result manifest = ParseLine(prepared.out);
  ASSERT_EQ(manifest.status, "ok") << (manifest.error ? manifest.error->message : "");
  EXPECT_NE(manifest.result.text.find(repoworker::recoveryArchiveID(id, kDeleteOp)),
            std::string::npos)
      << manifest.result.text;
  // The manifest must carry the deadline that the deletion announced, not a new one.
  EXPECT_NE(manifest.result.text.find(body.retain_until), std::string::npos)
      << manifest.result.text;
  EXPECT_TRUE(fs::exists(dir_ + "/results/recovery-keys/" + std::string(kDeleteOp) + ".json"));
}

TEST_F(DeletionE2E, CommitsAreBlockedWhileTheWithdrawalIsHeld) {
  const std::string id = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string repo = Seed(id);
  // Only svn is wrapped, and only its commit pauses, so the deletion gets as far as the withdrawal
  // commit and waits there with the block in place.
  Configure("/usr/bin/svnadmin", PausingWrapper("svn", "commit"));
  RequestAndKill(Ticket("DELETE_REPOSITORY", R"({"repo_id":")" + id + "\"}", kDeleteOp,
                        kDeleteRequest),
                 [&] {
                   WriteText(dir_ + "/late/b.txt", "late\n");
                   // This commit goes through svnserve while the deletion is paused, so it meets
                   // the blocking hook the way a real client would.
                   Outcome refused = Svn({"import", "-m", "late", dir_ + "/late", url(id) + "/late"});
                   EXPECT_NE(refused.status, 0);
                   // The line breaks on both sides require the message to stand on a line of its
                   // own in what svn prints.
                   EXPECT_NE(refused.err.find("\nTorvex repository deletion " +
                                              std::string(kDeleteOp) + ": commits are blocked\n"),
                             std::string::npos)
                       << refused.err;
                 });
  // The record on disk outlives the killed process; "blocked" is the stage from which the repeat
  // has to continue.
  EXPECT_NE(DeletionStage().find("\"blocked\""), std::string::npos) << DeletionStage();
  ExpectNothingLost(id);

  // Puts the plain tools back, otherwise the repeat would pause at the same commit.
  Configure("/usr/bin/svnadmin");
  control::v1::Result done = Delete(id);
  ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
  EXPECT_FALSE(fs::exists(repo));
  // The repository is gone by now, so this call checks the archive, where the one after the kill
  // could still find the repository.
  ExpectNothingLost(id);
}

TEST_F(DeletionE2E, TheStartUpRepairPutsTheQuotaLinkBack) {
  const std::string id = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string repo = Seed(id);
  const std::string hook = repo + "/hooks/pre-commit";
  ASSERT_EQ(::symlink(kInstalledWorker, hook.c_str()), 0);
  // What a stop inside the preparation leaves: the block in place, the
  // quota link under its second name, the record still "allocated".
  const std::string backup = repo + "/hooks/" + repoworker::deletionHookBackupName(kDeleteOp);
  // On Linux link() does not follow a symbolic link, so this gives the link itself a second name
  // and leaves the worker it points to alone.
  ASSERT_EQ(::link(hook.c_str(), backup.c_str()), 0);
  // The first name has to go before the script is written: opening it for writing would follow the
  // link to the installed worker.
  fs::remove(hook);
  WriteText(hook, repoworker::blockingHookScript(kDeleteOp), 0700);
  WriteText(dir_ + "/results/backend/delete-" + std::string(kDeleteOp) + ".json",
            "{\"operation_id\":\"" + std::string(kDeleteOp) + "\",\"realm_id\":\"" + kRealm +
                "\",\"repo_id\":\"" + id + "\",\"stage\":\"allocated\"}\n",
            0600);
  // Any request runs the repair before its ticket is read.
  Outcome o = SendRaw("GET_GUI_BLOB", "{}", "44444444-2222-4333-8444-000000000001",
                      "55555555-2222-4333-8444-000000000001");
  EXPECT_EQ(o.status, 0) << o.err;
  // read_symlink throws when the hook is a regular file, so a blocking script left in place fails
  // here too.
  EXPECT_EQ(fs::read_symlink(hook).string(), kInstalledWorker);
  // symlink_status looks at the link itself; plain exists() would follow it and report a dangling
  // link as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
  // The repair restores the hook but leaves the stage alone, so the deletion can still be taken up
  // later.
  EXPECT_NE(DeletionStage().find("\"allocated\""), std::string::npos);
}

TEST_F(DeletionE2E, RefusalsChangeNothing) {
  const std::string id = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string repo = Seed(id);
  const std::string before = Tool("svn", {"log", "-q", "file://" + dir_ + "/svc-repo"});

  // A file that belongs to another user: a final answer, stored and replayed.
  ASSERT_EQ(::chown((repo + "/db/current").c_str(), 65534, 65534), 0);
  control::v1::Result owned = Delete(id);
  ASSERT_TRUE(owned.error);
  EXPECT_EQ(owned.error->code, "DELETE_REPOSITORY_OWNERSHIP");
  // rfind with position 0 tests for a prefix; the owner that follows is left open.
  EXPECT_EQ(owned.error->message.rfind("repository file db/current is owned by ", 0), 0u)
      << owned.error->message;
  EXPECT_NE(owned.error->message.find("chown -R "), std::string::npos);
  ASSERT_EQ(::chown((repo + "/db/current").c_str(), 0, 0), 0);
  // The owner is correct again, so a fresh run would not give this error. Getting the same message
  // shows that the stored answer is used for the same ids.
  EXPECT_EQ(Delete(id).error->message, owned.error->message) << "replayed, not run again";
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo + "/hooks/pre-commit")));

  // `setup` runs when its case is reached and returns the id to delete, so each repository is
  // seeded just before its own request.
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // the repository to delete
    std::string code;
    std::string message;
  };
  const std::string special = "1d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string channelled = "2d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string foreign = "3d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  // The lambdas capture by reference, so the ids above must outlive this table. Where a case needs
  // no more than Seed(), the comma operator runs it and then yields the id.
  const std::vector<Case> cases = {
      {"special purpose", [&] { return Seed(special, kRealm, "upload_shelf"), special; },
       "DELETE_REPOSITORY_SPECIAL_PURPOSE",
       "special-purpose repository requires its own deletion operation"},
      {"upload channel",
       [&] {
         Seed(channelled);
         WriteText(dir_ + "/results/public-shares/upload-channels/1.json",
                   R"({"schema":"torvex.upload-channel/v1","channel_id":"1","owner_realm":")" +
                       std::string(kRealm) +
                       R"(","state":"active","manifest":{"upload_repo_id":")" + special +
                       R"(","authority_repo_id":")" + channelled + R"("}})",
                   0600);
         return channelled;
       },
       "DELETE_REPOSITORY_HAS_UPLOAD_CHANNELS",
       "repository has upload channels; delete their policies before deleting the repository"},
      {"another realm's repository", [&] { return Seed(foreign, kOtherRealm), foreign; },
       "DELETE_REPOSITORY_RETRY", "authenticated realm does not own repository"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.setup();
    // Read after setup(), because seeding itself commits to the service repository; a log taken
    // earlier would differ even if the refusal changed nothing.
    const std::string svc = Tool("svn", {"log", "-q", "file://" + dir_ + "/svc-repo"});
    // The counter supplies the last digit of the id, so the first case ends in ...000000000001.
    // That leaves room for nine cases before the id grows too long. Fresh ids keep a stored answer
    // from an earlier case from being replayed.
    const std::string op = "44444444-2222-4333-8444-00000000000" + std::to_string(++n);
    control::v1::Result refused = Delete(target, op, "55555555-2222-4333-8444-00000000000" + std::to_string(n));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, c.code);
    EXPECT_EQ(refused.error->message, c.message);
    // The seeded revisions are still there, and the next two checks show that neither a block nor
    // a withdrawal was left behind.
    EXPECT_EQ(Tool("svnlook", {"youngest", dir_ + "/repos/" + target}), "2\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/repos/" + target + "/hooks/pre-commit")));
    EXPECT_EQ(Tool("svn", {"log", "-q", "file://" + dir_ + "/svc-repo"}), svc);
  }
  EXPECT_NE(before, "");
}

TEST_F(DeletionE2E, TheSpaceGuardStopsTheDumpAndTheSameRequestFinishesWithRoom) {
  // Room above the floor that the deletion keeps free: 4 MiB, half the size of the blob seeded
  // below. The dump can start but cannot finish without going under the floor.
  constexpr std::int64_t kSpare = 4 * 1024 * 1024;
  const std::string small = MountTmpfs(
      "archive-fs",
      "size=" + std::to_string((repoworker::kDeletionFloorBytes + kSpare) / 1024) + "k");
  // A fragment that begins with a comma because it is added to existing settings; it has to be set
  // before Configure() is called.
  repositories_extra_ = ", \"deletion_archive_root\": \"" + small + "/archive\"";
  Configure("/usr/bin/svnadmin");
  const std::string id = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string repo = Seed(id);
  // 8388608 bytes are 8 MiB. Random data does not compress, so the dump cannot shrink into the 4
  // MiB of room.
  Tool("sh", {"-c", "head -c 8388608 /dev/urandom > " + dir_ + "/blob"});
  Tool("svn", {"import", "-q", "-m", "blob", dir_ + "/blob", "file://" + repo + "/blob"});

  control::v1::Result refused = Delete(id);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "DELETE_REPOSITORY_RETRY");
  // Only the text up to available= is compared, since the number after it depends on when the
  // guard looked.
  EXPECT_EQ(refused.error->message.rfind(
                "svnadmin dump: repository deletion capacity guard: " + small + "/archive: available=", 0),
            0u)
      << refused.error->message;
  EXPECT_TRUE(fs::is_empty(small + "/archive")) << "no temporary dump is left";
  // Three revisions here, the two from Seed() and the blob.
  EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "3\n");
  // The brackets keep the pattern from matching its own command line: [s]vnadmin matches svnadmin
  // but not the literal text [s]vnadmin. grep -c exits with 1 when it counts zero, which || true
  // hides.
  EXPECT_EQ(Tool("sh", {"-c", "ps -eo args | grep -c '[s]vnadmin.*" + id + "' || true"}), "0\n");

  // The remount enlarges the mounted file system in place, so the configured archive path stays
  // the same.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=400m"), 0);
  // Same ids as the refused request, yet it runs again: a space refusal is not kept as the final
  // answer, unlike the ownership refusal.
  control::v1::Result done = Delete(id);
  ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::exists(small + "/archive/" + id + "-" + kDeleteOp + ".svndump"));
}

TEST_F(DeletionE2E, ExpiredArchivesAreReapedBeforeTheTicketAndABadRecordStopsTheRequest) {
  const std::string id = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
  Seed(id);
  ASSERT_EQ(Delete(id).status, "ok");
  const std::string meta = ArchiveBase(id) + ".json";
  ASSERT_TRUE(fs::exists(ArchiveBase(id) + ".svndump"));
  // Only the dump is digested: the times can be moved into the past.
  std::string text = Tool("cat", {meta});
  repoworker::DeletionArchiveMeta record;
  ASSERT_FALSE(repoworker::decodeDeletionArchiveMeta(text, record));
  // Both times are moved together and stay 30 days apart, as in a real record, with the deadline
  // long past.
  record.created_at = *base::ParseRFC3339("2020-01-01T00:00:00Z");
  record.delete_after = *base::ParseRFC3339("2020-01-31T00:00:00Z");
  base::Result<std::string> past = base::json::EncodeIndented(record);
  ASSERT_TRUE(past);
  WriteText(meta, *past + "\n", 0600);

  // The request itself is not even a ticket: the reaper runs before it.
  Outcome reaped = RunInstalled({TORVEX_WORKER_PATH, "repository-control", kClient}, "not a ticket");
  // Status 65 comes from the unreadable ticket. That the archive is gone anyway shows the reaper
  // had already run.
  EXPECT_EQ(reaped.status, 65);
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_FALSE(fs::exists(ArchiveBase(id) + ".svndump"));

  WriteText(dir_ + "/results/deleted-repositories/broken.json", "{}", 0600);
  // The same kind of request exits with 0 in the start-up repair test, so the 65 here comes from
  // the broken record.
  Outcome stopped = SendRaw("GET_GUI_BLOB", "{}", "44444444-2222-4333-8444-000000000009",
                            "55555555-2222-4333-8444-000000000009");
  EXPECT_EQ(stopped.status, 65);
  // The request stops before any answer is written, so a caller finds the reason only on stderr.
  EXPECT_EQ(stopped.out, "");
  EXPECT_NE(stopped.err.find("repository worker: invalid deletion archive metadata broken.json"),
            std::string::npos)
      << stopped.err;
}

// Killed while a tool waits: in the dump inside freeze, the scratch create,
// load or verify, or the withdrawal commit. The repeat finishes.
TEST_F(DeletionE2E, AKilledDeletionIsFinishedByItsRepeat) {
  struct Point {
    const char* tool;
    const char* verb;
  };
  // In the order of the work: dump the repository, then create, load and verify the scratch copy,
  // then commit the withdrawal.
  const Point points[] = {{"svnadmin", "dump"},
                          {"svnadmin", "create"},
                          {"svnadmin", "load"},
                          {"svnadmin", "verify"},
                          {"svn", "commit"}};
  int n = 0;
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.tool) + " " + p.verb);
    // The counter is the first of the eight leading digits, for example 1d2f9a1e, so each round
    // has its own repository in the shared fixture.
    const std::string id = std::to_string(++n) + "d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
    const std::string repo = Seed(id);
    const std::string wrapper = PausingWrapper(p.tool, p.verb);
    // Configure() takes svnadmin first and svn second, so the wrapper has to go in the place of
    // the tool it imitates.
    if (std::string(p.tool) == "svn") {
      Configure("/usr/bin/svnadmin", wrapper);
    } else {
      Configure(wrapper);
    }
    // One digit and seven fours give the eight leading digits, 14444444 in the first round. The
    // request id stays the same, so the operation id is what separates the rounds.
    const std::string op = std::to_string(n) + "4444444-2222-4333-8444-555555555555";
    const std::string ticket =
        Ticket("DELETE_REPOSITORY", R"({"repo_id":")" + id + "\"}", op, kDeleteRequest);
    RequestAndKill(ticket);
    // Repeats the check of ExpectNothingLost() with this round's operation id, since the helper
    // looks only under kDeleteOp.
    if (fs::exists(repo)) {
      EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "2\n");
      Tool("svnadmin", {"verify", "-q", repo});
    } else {
      auto kept = repoworker::loadDeletionArchive(ArchiveBase(id, op) + ".json",
                                                  ArchiveBase(id, op) + ".svndump", id, op);
      ASSERT_TRUE(kept && *kept) << "neither the repository nor its archive";
    }
    Configure("/usr/bin/svnadmin");
    // Sends the identical ticket, as a client would that got no answer, and expects the
    // interrupted operation to be completed.
    Outcome o = RunInstalled({TORVEX_WORKER_PATH, "repository-control", kClient}, ticket);
    ASSERT_EQ(o.status, 0) << o.err;
    control::v1::Result done = ParseLine(o.out);
    ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
    EXPECT_FALSE(fs::exists(repo));
    // Rounds killed while working on the scratch copy may leave it behind, and the repeat has to
    // clear it away.
    EXPECT_FALSE(fs::exists(dir_ + "/repos/.verify-delete-" + op));
    // Whatever the kill left, a finished deletion must end with an archive that loads.
    auto found = repoworker::loadDeletionArchive(ArchiveBase(id, op) + ".json",
                                                 ArchiveBase(id, op) + ".svndump", id, op);
    ASSERT_TRUE(found && *found);
  }
}

}  // namespace
}  // namespace torvex::e2e
