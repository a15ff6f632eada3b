// Repository creation through the built repository-control program: the
// repository on disk with its hooks, its record in the service repository,
// a real commit and real locks through svnserve running the installed hooks,
// and the repeats that resume an interrupted creation.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/storage_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// One creation is carried from refusal to active and then on to its locks, so the steps cannot be
// reordered: each stage needs the state on disk that the one before it left.
TEST_F(StorageE2E, CreationCommitActivationAndLocks) {
  const std::string pre = R"({"content_bytes":1000,"paths":1})";
  const std::string create = R"({"name":"  Docs  "})";
  // Nothing has been reserved yet. The creation must be refused before a directory appears under
  // repos, since a half-made repository would stand in the way of the real attempt below.
  control::v1::Result refused = Request("CREATE_REPOSITORY", create);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "STORAGE_RESERVATION_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(dir_ + "/repos/" + repoID()));

  // The reservation travels under an id of its own, apart from the creation's. The creation then
  // repeats the very request that was refused above, and this time it succeeds.
  ASSERT_EQ(Request("STORAGE_PREFLIGHT", pre, "88888888-2222-4333-8444-000000000001").status, "ok");
  control::v1::Result created = Request("CREATE_REPOSITORY", create);
  ASSERT_EQ(created.status, "ok") << (created.error ? created.error->message : "");
  EXPECT_NE(created.result.text.find(repoID()), std::string::npos) << created.result.text;
  const std::string repo = dir_ + "/repos/" + repoID();
  Tool("svnadmin", {"verify", "-q", repo});
  std::string conf;
  {
    base::Result<std::string> text = base::ReadRecordFile(repo + "/conf/svnserve.conf", 4096,
                                                          base::RecordReadOptions{077});
    ASSERT_TRUE(text) << text.error().text();
    conf = *text;
  }
  // The whole file is compared, so an extra or missing line fails too. The access rules sit in
  // dir_, outside the repository's own conf directory.
  EXPECT_EQ(conf, "[general]\nanon-access = none\nauth-access = write\nauthz-db = " + dir_ +
                      "/repos-authz\n");
  // Both hooks are links to the one worker program, so the link target is checked and not just
  // that a hook exists.
  for (const char* hook : {"pre-lock", "pre-unlock"}) {
    EXPECT_EQ(fs::read_symlink(repo + "/hooks/" + hook).string(), kInstalledWorker);
  }
  // symlink_status looks at the link itself. A plain exists() follows it and would report a hook
  // whose target does not resolve here as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo + "/hooks/pre-commit"))) << "no quota";
  EXPECT_NE(committedRecord().find("\"state\": \"initializing\""), std::string::npos);
  EXPECT_NE(Tool("svnlook", {"cat", dir_ + "/svc-repo",
                             "clients/" + std::string(kClient) + "/view.json"})
                .find(repoID()),
            std::string::npos);
  // The same request sent again must give the recorded answer word for word, not a second
  // repository or a complaint that the first exists.
  EXPECT_EQ(Request("CREATE_REPOSITORY", create).result.text, created.result.text) << "replay";

  // A real first commit, then the initial commit ticket.
  WriteText(dir_ + "/import/a.txt", "hello\n");
  // The import makes revision 1 with the single path a.txt. These are the figures the
  // INITIAL_COMMIT ticket below reports.
  Outcome imported = Svn({"import", "-m", "first", dir_ + "/import", url(repoID())});
  ASSERT_EQ(imported.status, 0) << imported.err;
  control::v1::Result active =
      Request("INITIAL_COMMIT", "{\"repo_id\":\"" + repoID() + "\",\"revision\":1,\"paths\":1}",
              "88888888-2222-4333-8444-000000000002");
  ASSERT_EQ(active.status, "ok") << (active.error ? active.error->message : "");
  EXPECT_NE(committedRecord().find("\"state\": \"active\""), std::string::npos);
  // The preflight's reservation must be gone once the repository is active, or it would go on
  // holding space for content that has already arrived.
  EXPECT_TRUE(fs::is_empty(dir_ + "/results/reservations"));

  // Locks: taken and released through the hooks; a steal and a break are
  // refused with the forced-lock text.
  Outcome co = Svn({"checkout", "-q", url(repoID()), dir_ + "/wc1"});
  ASSERT_EQ(co.status, 0) << co.err;
  Outcome lock = Svn({"lock", "-m", "editing", dir_ + "/wc1/a.txt"});
  EXPECT_EQ(lock.status, 0) << lock.err;
  Outcome unlock = Svn({"unlock", dir_ + "/wc1/a.txt"});
  EXPECT_EQ(unlock.status, 0) << unlock.err;
  // The lock is taken again so that there is one to steal and to break. Both attempts go to the
  // URL and not to wc1, so they do not use the lock token stored there.
  ASSERT_EQ(Svn({"lock", dir_ + "/wc1/a.txt"}).status, 0);
  Outcome steal = Svn({"lock", "--force", url(repoID()) + "/a.txt"});
  EXPECT_NE(steal.status, 0);
  EXPECT_NE(steal.err.find("forced lock replacement/release is forbidden"), std::string::npos)
      << steal.err;
  Outcome brk = Svn({"unlock", "--force", url(repoID()) + "/a.txt"});
  EXPECT_NE(brk.status, 0);
  EXPECT_NE(brk.err.find("forced lock replacement/release is forbidden"), std::string::npos)
      << brk.err;
  // An ordinary unlock from wc1 still works, which shows that neither refused attempt replaced or
  // removed the lock whose token wc1 holds.
  EXPECT_EQ(Svn({"unlock", dir_ + "/wc1/a.txt"}).status, 0);

  // Under archive protection state that is not "released" no lock is taken.
  fs::create_directories(repo + "/hooks/.torvex-archive-protection");
  // The directory just made is empty. Its presence without a readable released state must be
  // enough to refuse the lock.
  Outcome archived = Svn({"lock", dir_ + "/wc1/a.txt"});
  EXPECT_NE(archived.status, 0);
  EXPECT_NE(archived.err.find("archive lock admission: "), std::string::npos) << archived.err;
}

// The limit covers a realm's repositories together. The test therefore passes it with a second
// repository and not with a large commit, then spoils the marker file to see that an unknown limit
// refuses commits.
TEST_F(StorageE2E, DemoRepositoryCommitsAreHeldToTheRealmQuota) {
  WriteConfig(dir_ + "/repos", R"(, "demo": {"realm_ttl": "2h"})",
              R"(, "deletion_retention_days": 0)");
  ASSERT_EQ(Request("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                    "88888888-2222-4333-8444-000000000001")
                .status,
            "ok");
  control::v1::Result created = Request("CREATE_REPOSITORY", R"({"name":"Demo"})");
  ASSERT_EQ(created.status, "ok") << (created.error ? created.error->message : "");
  const std::string repo = dir_ + "/repos/" + repoID();
  EXPECT_EQ(fs::read_symlink(repo + "/hooks/pre-commit").string(), kInstalledWorker);
  const std::string marker = repo + "/hooks/torvex-realm-quota.json";
  // 1073741824 is 1024 * 1024 * 1024 bytes, the 1024 MB that the refusal text below names. The
  // comparison includes the closing newline.
  EXPECT_EQ(Tool("cat", {marker}),
            std::string("{\"schema\":\"torvex.realm-quota/v1\",\"realm_id\":\"") + kRealm +
                "\",\"quota_bytes\":1073741824}\n");

  WriteText(dir_ + "/import/a.txt", "hello\n");
  // The imports go to /one, /two and /three because svn refuses to import a file over an existing
  // path, and that refusal would hide the one under test.
  Outcome ok = Svn({"import", "-m", "first", dir_ + "/import", url(repoID()) + "/one"});
  ASSERT_EQ(ok.status, 0) << ok.err;

  // Another repository of the realm holding a sparse gigabyte.
  const std::string other = dir_ + "/repos/other";
  Tool("svnadmin", {"create", other});
  // The copied marker names the same realm, which makes this hand-made repository count towards
  // its usage.
  fs::copy_file(marker, other + "/hooks/torvex-realm-quota.json");
  WriteText(other + "/big", "");
  // truncate sets the length without writing data, so the file takes next to no disk space but
  // counts with its full length. It uses up all 1024 MB alone, and the few bytes around it bring
  // the total, rounded up, to 1025 MB.
  ASSERT_EQ(::truncate((other + "/big").c_str(), 1073741824), 0);
  Outcome over = Svn({"import", "-m", "second", dir_ + "/import", url(repoID()) + "/two"});
  EXPECT_NE(over.status, 0);
  EXPECT_NE(over.err.find("Torvex: this demo account is limited to 1024 MB of storage; the "
                          "commit would use 1025 MB."),
            std::string::npos)
      << over.err;
  // Without the large file the realm is under its limit again, so the refusals that follow can
  // come only from the marker.
  fs::remove(other + "/big");

  // In turn: an empty file, an object without members, another realm's id, and the right realm
  // with a quota of zero. None may be read as having no limit.
  const std::vector<std::string> bad = {
      "", "{}", R"({"schema":"torvex.realm-quota/v1","realm_id":"x","quota_bytes":5})",
      std::string(R"({"schema":"torvex.realm-quota/v1","realm_id":")") + kRealm +
          R"(","quota_bytes":0})"};
  for (const std::string& text : bad) {
    WriteText(marker, text, 0644);
    Outcome refused = Svn({"import", "-m", "bad", dir_ + "/import", url(repoID()) + "/three"});
    EXPECT_NE(refused.status, 0) << text;
    EXPECT_NE(refused.err.find("realm storage limit cannot be checked"), std::string::npos)
        << refused.err;
  }
}

// One creation is run three times. The configured tools decide how far each run gets, and the
// stage in its record shows where the next must take up.
TEST_F(StorageE2E, KilledCreationsResumeOnTheirRepeat) {
  ASSERT_EQ(Request("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                    "88888888-2222-4333-8444-000000000001")
                .status,
            "ok");
  const std::string repo = dir_ + "/repos/" + repoID();
  // The staging name is built from the operation id, which is how a repeat finds the leftover of
  // its own earlier run.
  const std::string staging = dir_ + "/repos/.creating-" + std::string(kOperation);

  // Killed right after svnadmin create: the valid staging leftover is
  // finished by the repeat, which never runs svnadmin again.
  Configure(PausingWrapper("svnadmin", "create"));
  CreateAndKill();
  // The record still says allocated although svnadmin has finished: the format file is in staging,
  // and nothing stands at the final path yet.
  EXPECT_NE(stage().find("\"allocated\""), std::string::npos);
  EXPECT_TRUE(fs::exists(staging + "/format"));
  EXPECT_FALSE(fs::exists(repo));

  // Killed in the publisher's commit: the record says "fsfs_created".
  Configure("/bin/false", PausingWrapper("svn", "commit"));
  // With /bin/false in place of svnadmin, reaching the commit at all proves that the staged
  // repository was taken over. It has moved to its final path by then, so staging is gone and the
  // repository verifies there.
  CreateAndKill();
  EXPECT_NE(stage().find("\"fsfs_created\""), std::string::npos);
  EXPECT_FALSE(fs::exists(staging));
  Tool("svnadmin", {"verify", "-q", repo});

  // The repeat publishes without svnadmin create (it would fail).
  Configure("/bin/false");
  control::v1::Result created = Request("CREATE_REPOSITORY", R"({"name":"Docs"})");
  ASSERT_EQ(created.status, "ok") << (created.error ? created.error->message : "");
  EXPECT_NE(stage().find("\"published\""), std::string::npos);
  EXPECT_NE(committedRecord().find("\"initializing\""), std::string::npos);
}

TEST_F(StorageE2E, PendingRollbackIsFinishedBeforeTheNextTicketIsRead) {
  const std::string op = "77777777-2222-4333-8444-555555555555";
  // The repository id is derived from the operation id, so the directory made by hand here and the
  // record below describe the same creation.
  const std::string repo_id = base::NewSha1Uuid(base::kNamespaceOid, op).to_string();
  Tool("svnadmin", {"create", dir_ + "/repos/" + repo_id});
  WriteText(dir_ + "/results/backend/" + op + ".json",
            "{\"operation_id\":\"" + op + "\",\"realm_id\":\"" + std::string(kRealm) +
                "\",\"name\":\"Docs\",\"repo_id\":\"" + repo_id +
                "\",\"url\":\"x\",\"stage\":\"rollback_pending\"}\n",
            0600);
  // The request itself is malformed: only the repairs before it run.
  Outcome o = RunInstalled({TORVEX_WORKER_PATH, "repository-control", kClient}, "not a ticket");
  // The exit status is not checked, because the refusal of the malformed ticket is not the
  // subject. The repository and its record must both be gone.
  EXPECT_FALSE(fs::exists(dir_ + "/repos/" + repo_id)) << o.err;
  EXPECT_FALSE(fs::exists(dir_ + "/results/backend/" + op + ".json"));
}

TEST_F(StorageE2E, RefusedPublicationIsRolledBackAndServiceGoesOn) {
  ASSERT_EQ(Request("STORAGE_PREFLIGHT", R"({"content_bytes":1,"paths":1})",
                    "88888888-2222-4333-8444-000000000001")
                .status,
            "ok");
  const std::string hook = dir_ + "/svc-repo/hooks/pre-commit";
  // The hook refuses commits to the service repository only. The new repository can still be made
  // on disk, so the failure falls at publication, when there is something to roll back.
  WriteText(hook, "#!/bin/sh\necho no new repositories >&2\nexit 1\n", 0755);
  control::v1::Result refused = Request("CREATE_REPOSITORY", R"({"name":"Docs"})");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "CREATE_REPOSITORY_RETRY");
  const std::string& message = refused.error->message;
  EXPECT_TRUE(message.ends_with("repository was rolled back")) << message;
  EXPECT_FALSE(fs::exists(dir_ + "/repos/" + repoID()));

  // The next request is served, and the repeat without the hook creates the
  // repository under the same id.
  EXPECT_EQ(Request("GET_GUI_BLOB", "{}", "88888888-2222-4333-8444-000000000003").type,
            "GET_GUI_BLOB");
  fs::remove(hook);
  // The same request succeeds once the hook is gone, so the rollback left neither a directory nor
  // a record that blocks the id.
  control::v1::Result created = Request("CREATE_REPOSITORY", R"({"name":"Docs"})");
  ASSERT_EQ(created.status, "ok") << (created.error ? created.error->message : "");
  EXPECT_NE(created.result.text.find(repoID()), std::string::npos);
}

}  // namespace
}  // namespace torvex::e2e
