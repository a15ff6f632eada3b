// The lock, passport and erasure maintenance commands of the built
// torvex-admin as the state account, on real repositories and hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/passport/metadata.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_release_record.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/passport_executions.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the maintenance commands from end to end: each test prepares records, repositories or
// result files, runs the command as the state account, and checks its JSON, its exit status and
// what is left on disk. The first fixture commits authority records and creates a matching
// Subversion repository for each of them. The second removes a realm through the worker, which
// leaves an erasure request to complete, and adds another by hand. In the repository tests, files
// written by the test itself are passed on with HandOver() before the next command runs as the
// account.
constexpr const char* kActive = "10000000-aaaa-4bbb-8ccc-000000000001";
// Here the repository with a pre-lock hook of its own; in the erasure tests the same id is a
// repository owned by another realm.
constexpr const char* kForeign = "20000000-aaaa-4bbb-8ccc-000000000002";
constexpr const char* kDeleted = "30000000-aaaa-4bbb-8ccc-000000000003";
constexpr const char* kInitializing = "40000000-aaaa-4bbb-8ccc-000000000004";
// Compared with the text of the symbolic link, which read_symlink returns without following it, so
// the target need not exist where the test itself runs.
constexpr const char* kWorkerLink = "/usr/local/libexec/torvex/torvex-worker";

// The four repositories share an owner and differ in recorded state or in hooks, so that each
// refusal can be traced to one cause.
class AdminMaintenanceE2E : public AdminStateE2E {
 protected:
  void Prepare() override {
    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kRealm);
    records.Repository(kActive, kRealm, "active");
    records.Repository(kForeign, kRealm, "active");
    records.Repository(kDeleted, kRealm, "deleted");
    records.Repository(kInitializing, kRealm, "initializing");
    // With --force, svn add descends into the already versioned working copy and picks up the new
    // record files; the commit then makes them visible to readers of the repository.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});
    // The deleted record gets a real repository too, so its refusal must come from the record and
    // not from a missing directory.
    for (const char* repo : {kActive, kForeign, kDeleted, kInitializing}) {
      Tool("svnadmin", {"create", repos_ + "/" + repo});
    }
    // Any script the command did not install will do. Only pre-lock is taken, so the two hooks of
    // this repository report different states.
    WriteText(repos_ + "/" + kForeign + "/hooks/pre-lock", "#!/bin/sh\nexit 0\n", 0755);
  }
  // Without --apply the command only reports. The owner can be overridden to name a realm that the
  // record does not.
  Outcome Guards(const std::string& repo, bool apply, const std::string& owner = kRealm) {
    std::vector<std::string> args = {"repo", "lock-guards",      "--repo-id",
                                     repo,   "--owner-realm-id", owner};
    if (apply) args.push_back("--apply");
    return AsState(args);
  }
  // The whole line is compared byte for byte, so the key order, the hook order and the final
  // newline are part of the expected format.
  static std::string Report(const std::string& repo, bool applied, const std::string& pre_lock,
                            const std::string& pre_unlock) {
    return "{\"applied\":" + std::string(applied ? "true" : "false") +
           ",\"hooks\":[{\"hook\":\"pre-lock\",\"state\":\"" + pre_lock +
           "\"},{\"hook\":\"pre-unlock\",\"state\":\"" + pre_unlock + "\"}],\"repo_id\":\"" + repo +
           "\",\"schema\":\"torvex.admin-lock-guards/v1\"}\n";
  }
};

TEST_F(AdminMaintenanceE2E, LockGuardsAreReportedInstalledAndNeverReplaced) {
  Outcome looked = Guards(kActive, false);
  ASSERT_EQ(looked.status, 0) << looked.err;
  EXPECT_EQ(looked.out, Report(kActive, false, "missing", "missing"));
  EXPECT_FALSE(fs::exists(repos_ + "/" + kActive + "/hooks/pre-lock"));

  // The second pass finds its own links already in place and must report the same result instead
  // of treating them as foreign hooks.
  for (int run = 0; run < 2; ++run) {
    Outcome applied = Guards(kActive, true);
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, Report(kActive, true, "installed", "installed"));
  }
  EXPECT_EQ(fs::read_symlink(repos_ + "/" + kActive + "/hooks/pre-unlock"), kWorkerLink);

  // Looking at a foreign hook is no error: the state is reported with status 0, and only the
  // attempt to apply is refused.
  Outcome foreign = Guards(kForeign, false);
  ASSERT_EQ(foreign.status, 0) << foreign.err;
  EXPECT_EQ(foreign.out, Report(kForeign, false, "foreign", "missing"));
  // A refused apply prints no report, so standard output stays empty and the reason is on standard
  // error alone.
  Outcome kept = Guards(kForeign, true);
  EXPECT_EQ(kept.status, 75);
  EXPECT_EQ(kept.err,
            "lock guards: preserving existing pre-lock: explicit hook integration required\n");
  EXPECT_EQ(kept.out, "");
  EXPECT_FALSE(fs::exists(repos_ + "/" + kForeign + "/hooks/pre-unlock"));
  // The existing script must survive the refusal unchanged, to the byte.
  EXPECT_EQ(ReadText(repos_ + "/" + kForeign + "/hooks/pre-lock"), "#!/bin/sh\nexit 0\n");

  // The first row fails on the recorded state although owner and id match; the second names an
  // active repository but a realm other than its recorded owner.
  const struct {
    std::string repo;
    std::string owner;
    std::string err;
  } refused[] = {
      {kDeleted, kRealm,
       "lock guards: lock guards require an active or initializing canonical repository\n"},
      {kActive, "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee",
       "lock guards: canonical repository record conflicts with backend\n"},
  };
  for (const auto& c : refused) {
    Outcome run = Guards(c.repo, true, c.owner);
    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(fs::exists(repos_ + "/" + c.repo + "/hooks/pre-unlock"));
  }
}

TEST_F(AdminMaintenanceE2E, SweepsAndPassportReapsReportWhatTheyChecked) {
  // No request has been made yet, and an empty sweep is a success that counts 0.
  Outcome swept = AsState({"repo", "reap-lock-requests"});
  ASSERT_EQ(swept.status, 0) << swept.err;
  EXPECT_EQ(swept.out, "{\"removed\":0,\"schema\":\"torvex.lock-release-maintenance/v1\"}\n");

  // The repository is still empty, so docs/plan.txt does not exist in it. The state "checked"
  // therefore tells that the path was looked at, not that a lock was released.
  Outcome path = AsState({"repo", "reap-passports", "--repo-id", kActive, "--owner-realm-id",
                          kRealm, "--path", "docs/plan.txt"});
  ASSERT_EQ(path.status, 0) << path.err;
  EXPECT_EQ(path.out, "{\"path\":\"docs/plan.txt\",\"repo_id\":\"" + std::string(kActive) +
                          "\",\"schema\":\"torvex.passport-reap/v1\",\"state\":\"checked\"}\n");
  Outcome whole =
      AsState({"repo", "reap-passports", "--repo-id", kActive, "--owner-realm-id", kRealm});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // Lock guards accept an initializing repository, as their refusal text says, but the passport
  // reap insists on an active one.
  Outcome inactive =
      AsState({"repo", "reap-passports", "--repo-id", kInitializing, "--owner-realm-id", kRealm});
  EXPECT_EQ(inactive.status, 75);
  EXPECT_EQ(inactive.err, "passport reap: passport reap requires the expected active repository\n");
}

TEST_F(AdminMaintenanceE2E, AFinishedRequestWhoseLockIsGoneIsReaped) {
  const std::string token = "opaquelocktoken:0d7e5c1a-2b3c-4d5e-8f90-123456789abc";
  // Eight days back is 192 hours. The expiry written below is three hours later, so it lies 189
  // hours, or 7 days and 21 hours, in the past: both times are more than a week old.
  const base::Time old = base::Clock::SystemNow().add(-std::chrono::hours(24 * 8));
  const std::string dir = dir_ + "/results/lock-release-requests";
  // The file name is derived from the repository, the lock token and the requester; the same three
  // values are repeated inside the record.
  const std::string record =
      dir + "/" + repoworker::lockReleaseKey(kActive, token, kReadOnlyClient) + ".json";
  // The stored state is still "accepted" and the repository holds no lock with this token. Because
  // the times are old as well, a single sweep is enough to remove the record.
  WriteText(record,
            std::string("{\n  \"schema\": \"torvex.lock-release-request/v1\",\n"
                        "  \"request_id\": \"f0000001-1111-4222-8333-555555555555\",\n"
                        "  \"repo_id\": \"") +
                kActive + "\",\n  \"path\": \"docs/plan.txt\",\n  \"observed_lock_id\": \"" +
                token + "\",\n  \"requester_client_id\": \"" + kReadOnlyClient +
                "\",\n  \"requester_realm_id\": \"" + kRealm + "\",\n  \"holder_client_id\": \"" +
                kClient + "\",\n  \"holder_realm_id\": \"" + kRealm +
                "\",\n  \"state\": \"accepted\",\n  \"created_at\": \"" + base::FormatRFC3339(old) +
                "\",\n  \"updated_at\": \"" + base::FormatRFC3339(old) +
                "\",\n  \"expires_at\": \"" + base::FormatRFC3339(old.add(std::chrono::hours(3))) +
                "\"\n}\n",
            0600);
  HandOver();
  Outcome swept = AsState({"repo", "reap-lock-requests"});
  ASSERT_EQ(swept.status, 0) << swept.err;
  // Counts the removed request, against 0 in a sweep that found nothing to remove.
  EXPECT_EQ(swept.out, "{\"removed\":1,\"schema\":\"torvex.lock-release-maintenance/v1\"}\n");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(AdminMaintenanceE2E, RequestsMadeThroughTheWorkerAreSweptThenReaped) {
  constexpr const char* kOther = "bbbbbbbb-1111-4222-8333-555555555555";
  constexpr const char* kRequester = "c0000001-1111-4222-8333-555555555555";
  // The holder belongs to the owning realm and the requester to another one, which reaches the
  // repository only through the "rw" grant.
  repoworker::testing::AuthorityRecords records(wc());
  records.Realm(kOther, "other-team");
  records.Client(kClient, kRealm);
  records.Client(kRequester, kOther);
  records.Grant(kActive, kRealm, kOther, "rw");
  RebuildDataAuthz();
  Tool("svn", {"add", "-q", "--force", wc()});
  Tool("svn", {"commit", "-q", "-m", "grant", wc()});
  const std::string repo = repos_ + "/" + kActive;
  WriteText(dir_ + "/import/plan.txt", "plan\n");
  // Subversion locks only files that exist in the repository, so the file is imported first; the
  // contents of the import directory land under docs.
  Tool("svn", {"import", "-q", "-m", "plan", dir_ + "/import", "file://" + repo + "/docs"});
  const std::string url = "svn+tvx://host/" + std::string(kActive) + "/docs/plan.txt";
  Outcome locked = SvnAs(kClient, {"lock", "-m", "held", url});
  ASSERT_EQ(locked.status, 0) << locked.err;
  std::string token = Tool("svnlook", {"lock", repo, "docs/plan.txt"});
  // svnlook prints several fields. The first cut drops everything before the token and the next
  // ends it at the line break. Without a lock, find returns npos and substr throws, so the test
  // stops here.
  token = token.substr(token.find("opaquelocktoken:"));
  token = token.substr(0, token.find('\n'));

  HandOver();
  // The request carries the token that was just read, which ties it to this particular lock and
  // not merely to the path.
  Outcome asked = WorkerAsState(
      kRequester,
      Ticket("REQUEST_LOCK_RELEASE",
             std::string(R"({"repo_id":")") + kActive +
                 R"(","path":"docs/plan.txt","observed_lock_id":")" + token + "\"}",
             "d0000001-1111-4222-8333-555555555555", kRequest, kRequester));
  ASSERT_EQ(ParseLine(asked.out).status, "ok") << asked.out << asked.err;
  // The expected path is computed with the key function the record name is built from, so this
  // also checks that the worker used the same three inputs.
  const std::string record =
      dir_ + "/results/lock-release-requests/" +
      repoworker::lockReleaseKey(kActive, token, kRequester) + ".json";
  ASSERT_TRUE(fs::exists(record));
  // The holder gives up the lock with plain svn. The test then relies on the sweep to notice that
  // it has gone.
  ASSERT_EQ(SvnAs(kClient, {"unlock", url}).status, 0);
  HandOver();

  // The lock went: the request is finished, and both views say so.
  Outcome swept = AsState({"repo", "reap-lock-requests"});
  ASSERT_EQ(swept.status, 0) << swept.err;
  // Nothing is removed yet: this sweep only moves the request to "lock_gone", and the record stays
  // until it is old enough.
  EXPECT_EQ(swept.out, "{\"removed\":0,\"schema\":\"torvex.lock-release-maintenance/v1\"}\n");
  // The request appears in the view of the holder and of the requester, and both must be updated.
  // The size is asserted first because the next line indexes the list.
  for (const char* client : {kClient, kRequester}) {
    ASSERT_EQ(records.View(client).lock_release_requests.size(), 1u) << client;
    EXPECT_EQ(records.View(client).lock_release_requests[0].state, "lock_gone");
  }

  // A week later it is removed with its entries.
  std::string text = ReadText(record);
  // The record is backdated instead of waiting: its times move 8 days back, while the state left
  // by the first sweep stays as it is.
  const base::Time old = base::Clock::SystemNow().add(-std::chrono::hours(24 * 8));
  // The search text includes the space after the colon and the opening quote, so it depends on how
  // the record is laid out; the assertion below stops the test if that changes.
  for (const auto& [field, at] : {std::pair{"\"created_at\": \"", old},
                                  {"\"updated_at\": \"", old},
                                  {"\"expires_at\": \"", old.add(std::chrono::hours(3))}}) {
    const std::size_t start = text.find(field);
    ASSERT_NE(start, std::string::npos) << text;
    // Points just past the opening quote. The text searched for created_at has 15 characters, so a
    // match at 40 puts the value at 55, and the replacement runs up to the closing quote.
    const std::size_t value = start + std::string_view(field).size();
    text.replace(value, text.find('"', value) - value, base::FormatRFC3339(at));
  }
  WriteText(record, text, 0600);
  HandOver();
  Outcome reaped = AsState({"repo", "reap-lock-requests"});
  ASSERT_EQ(reaped.status, 0) << reaped.err;
  // The same command now counts 1, since only the age of the record has changed since the last
  // sweep.
  EXPECT_EQ(reaped.out, "{\"removed\":1,\"schema\":\"torvex.lock-release-maintenance/v1\"}\n");
  EXPECT_FALSE(fs::exists(record));
  // Removing the file alone would leave stale entries, so both views must be empty as well.
  EXPECT_TRUE(records.View(kClient).lock_release_requests.empty());
  EXPECT_TRUE(records.View(kRequester).lock_release_requests.empty());
}

TEST_F(AdminMaintenanceE2E, AnExpiredLegacyPassportLockIsReleased) {
  const std::string repo = repos_ + "/" + kActive;
  WriteText(dir_ + "/import/plan.txt", "plan\n");
  Tool("svn", {"import", "-q", "-m", "plan", dir_ + "/import", "file://" + repo + "/docs"});
  // The lock is taken through a working copy, so the file is checked out after the import.
  Tool("svn", {"checkout", "-q", "file://" + repo + "/docs", dir_ + "/docs-wc"});
  // A passport without an acquisition record, expired since May.
  const std::string passport =
      R"(torvex.edit-passport/v1 {"passport_id":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("instance_uid":"1f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("issued_at":"2026-05-01T10:00:00Z","expires_at":"2026-05-01T12:00:00Z",)"
      R"("hard_expires_at":"2026-05-02T10:00:00Z"})";
  Tool("svn", {"lock", "-q", "--username", kClient, "-m", passport, dir_ + "/docs-wc/plan.txt"});
  // Makes sure there is a lock to release; otherwise the empty listing at the end would prove
  // nothing.
  ASSERT_NE(Tool("svnadmin", {"lslocks", repo}).find("docs/plan.txt"), std::string::npos);
  HandOver();

  Outcome reaped = AsState({"repo", "reap-passports", "--repo-id", kActive, "--owner-realm-id",
                            kRealm, "--path", "docs/plan.txt"});
  ASSERT_EQ(reaped.status, 0) << reaped.err;
  // The reap's own report says "checked" whether or not it released something, so the lock list is
  // what shows the effect.
  EXPECT_EQ(Tool("svnadmin", {"lslocks", repo}), "");
}

TEST_F(AdminMaintenanceE2E, AnExpiredAcquisitionIsClosedByTheRepositoryReap) {
  // Names the execution record and is repeated in the passport. The legacy passport in the test
  // before has no such id.
  constexpr const char* kAcquisition = "a0000001-1111-4222-8333-555555555555";
  passport::Metadata m;
  m.acquisition_id = kAcquisition;
  m.passport_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  m.instance_uid = "1f0e0d0c-0b0a-4908-8706-050403020100";
  m.realm_id = kRealm;
  // Fixed times make the passport the same on every run. It expires at 1'760'003'600 and finally
  // at 1'760'007'200, in Unix seconds.
  m.issued_at.utc = base::Time::FromUnix(1'760'000'000);
  m.expires_at.utc = m.issued_at.utc.add(std::chrono::hours(1));
  m.hard_expires_at.utc = m.issued_at.utc.add(std::chrono::hours(2));
  const std::string repo = repos_ + "/" + kActive;
  // Stands for an acquisition that was armed and never finished: the record exists, but the test
  // takes no lock in Subversion.
  repoworker::passportExecution armed;
  armed.schema = std::string(repoworker::kPassportExecutionSchema);
  armed.repo_id = kActive;
  const std::string uuid = Tool("svnlook", {"uuid", repo});
  // svnlook ends its output with a newline, which must not become part of the UUID: 37 characters
  // are cut to 36.
  armed.repository_uuid = uuid.substr(0, uuid.size() - 1);
  armed.client_id = kClient;
  armed.realm_id = kRealm;
  armed.path = "docs/a.txt";
  // The comment is built from the same metadata as the fields around it, so that acquisition,
  // realm and expiry agree within the record.
  armed.comment = passport::CanonicalComment(m);
  armed.state = "armed";
  armed.expires_at = m.expires_at.utc;
  std::string record;
  // The record is written while its lock is held, and its path is known only inside the callback,
  // so it is saved there for the check at the end. The call returns an error, hence ASSERT_FALSE
  // for success.
  ASSERT_FALSE(repoworker::withExecutionLocker(repo, kAcquisition, &repoworker::WithFileLock,
                                               [&](const std::string& path) {
                                                 record = path;
                                                 return repoworker::atomicJSON(path, armed);
                                               }));
  HandOver();

  // No --path is given, so the command has to find the record by itself; the report then shows an
  // empty path.
  Outcome reaped =
      AsState({"repo", "reap-passports", "--repo-id", kActive, "--owner-realm-id", kRealm});
  ASSERT_EQ(reaped.status, 0) << reaped.err;
  EXPECT_EQ(reaped.out, "{\"path\":\"\",\"repo_id\":\"" + std::string(kActive) +
                            "\",\"schema\":\"torvex.passport-reap/v1\",\"state\":\"checked\"}\n");
  // The record is kept and marked "closed", not deleted, so it can be read back from the path
  // saved earlier.
  base::Result<repoworker::passportExecution> closed = repoworker::readExecution(record);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->state, "closed");
}

// A finished request cannot be given another ending, so two of them are prepared: one is completed
// in full, the other as partially retained.
class AdminErasureE2E : public AdminStateE2E {
 protected:
  // The realm removal's operation, which names its erasure request.
  static constexpr const char* kFirst = "77777777-2222-4333-8444-555555555555";
  // Used both as the file name and as the operation id inside the record, and the two must stay
  // the same.
  static constexpr const char* kSecond = "e2000000-0000-4000-8000-000000000002";
  static constexpr const char* kOtherRealm = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  void Prepare() override {
    RemoveRealmErasingItsData();
    // A failed ASSERT in a called function returns only from that function; without this check the
    // setup would go on after a broken removal.
    if (HasFatalFailure()) return;
    // Written directly in the state that completion expects, without a second removal. The test's
    // ChownTree over the results directory passes the file to the account before the first
    // completion.
    WriteText(dir_ + "/results/data-erasure/" + kSecond + ".json",
              "{\"schema\": \"torvex.data-erasure-request/v1\", \"operation_id\": \"" +
                  std::string(kSecond) + "\", \"realm_id\": \"" + kRealm +
                  "\", \"notification_email\": \"owner@example.org\", \"state\": "
                  "\"awaiting_backup_retention\", \"requested_at\": \"2026-01-01T00:00:00Z\", "
                  "\"active_data_deleted_at\": \"2026-01-01T00:05:00Z\", "
                  "\"completion_due_at\": \"2026-02-01T00:00:00Z\"}\n",
              0600);
  }
  // The realm's two clients as a finished deployment leaves them, then the
  // realm removed with erasure through the built worker, confirmed with
  // the code of its mail job.
  void RemoveRealmErasingItsData() {
    ASSERT_EQ(PublishClients({kClient, kReadOnlyClient}).size(), 2u);
    // Another realm's repository shared with this one.
    repoworker::testing::AuthorityRecords records(wc());
    records.Realm(kOtherRealm);
    records.Repository(kForeign, kOtherRealm);
    // Read access is enough to make the repository shared with the realm that is about to be
    // removed.
    records.Grant(kForeign, kOtherRealm, kRealm, "r");
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "a shared repository", wc()});
    HandOver();
    const std::string recovery = client_keys_.NewKey("recovery", "").public_text;
    const std::string request =
        R"({"notification_email":"Owner@Example.org","erasure_requested":true,)"
        R"("recovery_public_key":")" +
        recovery + "\"}";
    // Request and confirmation use the same operation, kFirst, but each has a request id of its
    // own.
    ASSERT_EQ(Removal("REALM_REMOVE_REQUEST", request, "88888888-2222-4333-8444-000000000001"),
              "ok");
    repoworker::RealmRemovalStore store;
    store.Root = dir_ + "/results/realm-removals";
    // The code is needed for the confirmation and is taken from the stored mail job, so the
    // request must have succeeded before this.
    base::Result<repoworker::RealmRemovalMailJob> job =
        repoworker::loadMail(store.mailPath(kFirst));
    ASSERT_TRUE(job) << job.error().text();
    ASSERT_EQ(Removal("REALM_REMOVE_CONFIRM", R"({"otp":")" + job->otp + "\"}",
                      "88888888-2222-4333-8444-000000000002"),
              "ok");
  }
  // Returns "ok", or the status followed by the worker's message, so that a failed comparison
  // shows the reason. The exit status is checked without stopping, because ASSERT cannot be used
  // in a function that returns a value.
  std::string Removal(const std::string& type, const std::string& payload,
                      const std::string& request_id) {
    Outcome o = WorkerAsState(kClient, Ticket(type, payload, kFirst, request_id));
    EXPECT_EQ(o.status, 0) << o.err;
    control::v1::Result result = ParseLine(o.out);
    return result.status + (result.error ? ": " + result.error->message : "");
  }
  std::string Request(const std::string& op) {
    return ReadText(dir_ + "/results/data-erasure/" + op + ".json");
  }
};

TEST_F(AdminErasureE2E, CompletionMailsTheNoticeOnceAndRepeatsItsResult) {
  // Confirms that the removal itself left the request waiting for completion, which the commands
  // below depend on.
  ASSERT_NE(Request(kFirst).find("\"awaiting_backup_retention\""), std::string::npos)
      << Request(kFirst);
  // The removal's own mail goes first, so that only the notice is left.
  ASSERT_EQ(MailSend().status, 0);
  // Taken after the removal's mail has gone out; the later counts are relative to it.
  const std::size_t before = sink_->messages()->size();
  // The outbox path taken by a file: the request completes, the job cannot
  // be written.
  WriteText(dir_ + "/results/data-erasure/outbox", "", 0600);
  // The blocking file was created by the test and has to belong to the account like the rest of
  // the tree, so that the failure comes from its being a file.
  ChownTree(dir_ + "/results", account_);
  Outcome blocked = AsState({"erasure", "complete", "--operation-id", kFirst});
  // 70 is EX_SOFTWARE, an internal failure, as opposed to the 75 used for refusals that may pass.
  EXPECT_EQ(blocked.status, 70);
  EXPECT_TRUE(blocked.err.starts_with("torvex-admin: ")) << blocked.err;
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(sink_->messages()->size(), before);

  fs::remove(dir_ + "/results/data-erasure/outbox");
  // Repeating the same command after the failure must finish the work: the request is already
  // complete, but its notice has not been sent.
  Outcome done = AsState({"erasure", "complete", "--operation-id", kFirst});
  ASSERT_EQ(done.status, 0) << done.err;
  base::json::Value result = Document(done);
  EXPECT_EQ(Text(result, "schema"), "torvex.admin-erasure-result/v1");
  EXPECT_EQ(Text(result, "state"), "completed");
  EXPECT_EQ(Text(result, "operation_id"), kFirst);
  // The notice went during the command, and the address is gone.
  std::vector<testing::ReceivedMessage> mails = *sink_->messages();
  // Exactly one more than before, counting the blocked attempt too. The size is asserted first
  // because the next lines index the new message.
  ASSERT_EQ(mails.size(), before + 1);
  EXPECT_EQ(mails[before].rcpt_tos, std::vector<std::string>{"Owner@example.org"});
  EXPECT_NE(mails[before].content.find("The data-erasure request has been completed."),
            std::string::npos);
  EXPECT_EQ(Request(kFirst).find("@example.org"), std::string::npos) << Request(kFirst);

  // The equal completed_at shows that the stored result is returned instead of a new completion,
  // and the unchanged count shows that no second notice goes out.
  Outcome repeat = AsState({"erasure", "complete", "--operation-id", kFirst});
  ASSERT_EQ(repeat.status, 0) << repeat.err;
  EXPECT_EQ(Text(Document(repeat), "completed_at"), Text(result, "completed_at"));
  EXPECT_EQ(sink_->messages()->size(), before + 1);

  // A repeat is accepted only with the same ending; asking for the other one on a completed
  // request is refused.
  Outcome partial =
      AsState({"erasure", "complete", "--operation-id", kFirst, "--partially-retained"});
  EXPECT_EQ(partial.status, 70);
  EXPECT_EQ(partial.err, "torvex-admin: data erasure request is not awaiting backup retention\n");

  // A relay that is down: the completion stands and its notice waits.
  ASSERT_FALSE(sink_->stop());
  // The mail failure is reported on standard error only. The status stays 0 and the result is
  // printed, because the completion has been stored.
  Outcome queued =
      AsState({"erasure", "complete", "--operation-id", kSecond, "--partially-retained"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  // Only the end is compared, since the mail step prints its own messages first.
  EXPECT_TRUE(queued.err.ends_with(
      "torvex-admin erasure complete: stored; the mail step failed (see above)\n"))
      << queued.err;
  EXPECT_EQ(Text(Document(queued), "state"), "partially_retained");
  RestartSink(-1);
  // An ordinary mail run delivers the waiting notice; the erasure command is not repeated. The
  // restarted sink then holds this one message.
  ASSERT_EQ(MailSend().status, 0);
  ASSERT_EQ(sink_->messages()->size(), 1u);
  // The wording differs from the notice of a full completion, so the chosen ending must have been
  // kept with the queued job.
  EXPECT_NE(sink_->messages()->at(0).content.find("Some records remain retained"),
            std::string::npos);
}

}  // namespace
}  // namespace torvex::e2e
