// Lock release requests through the built repository-control program: real
// locks taken with svn through svnserve as client ids, requests and answers
// committed into both participants' client views, and the sweep that every
// request starts with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/time.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/control/v1/lock_release.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/lock_release_record.hpp"
#include "pkg/repoworker/lock_release_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using repoworker::testing::AuthorityRecords;

// Locks one file with svn as kClient, lets kRequester, a client of another realm, ask for its
// release, and checks what each participant's client view then shows. SetUp writes realms, clients
// and one shared repository as records, rebuilds the grant authority from them and commits, so a
// test begins with a committed service repository. LockAsHolder yields the lock token,
// RequestRelease and Decide hand tickets to the control program, Body and Refusal read its answer,
// and Entries reads the views. A request has to quote the token of the lock it saw, so a test
// locks before it asks.
constexpr char kOther[] = "bbbbbbbb-1111-4222-8333-555555555555";
constexpr char kThird[] = "cccccccc-1111-4222-8333-555555555555";
constexpr char kRequester[] = "c0000001-1111-4222-8333-555555555555";  // realm kOther
constexpr char kRepo[] = "e0000001-1111-4222-8333-555555555555";
// The space and the Polish letters have to survive JSON tickets, svn paths and client views; the
// first test compares the returned path with this one.
constexpr char kFile[] = "Zażółć plan.odt";

// A lock comment in the passport format in which only the realm varies. The expiry times lie far
// ahead, so the clock does not matter. The realm is pasted in unescaped and must hold no quote or
// backslash.
std::string Passport(const std::string& realm) {
  return "torvex.edit-passport/v1 {\"passport_id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\","
         "\"instance_uid\":\"1f0e0d0c-0b0a-4908-8706-050403020100\",\"realm_id\":\"" +
         realm +
         "\",\"issued_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2099-01-01T00:00:00Z\","
         "\"hard_expires_at\":\"2099-01-02T00:00:00Z\"}";
}

class LockReleaseE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it is checked here
    // before the working copy is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The member starts with an empty path and is replaced once the base SetUp has run; otherwise
    // the records below would not go into wc().
    records_ = AuthorityRecords(wc());
    records_.Realm(kRealm, "owner-team");
    records_.Realm(kOther, "other-team");
    records_.Realm(kThird, "third-team");
    records_.Client(kClient, kRealm);
    records_.Client(kReadOnlyClient, kRealm, "ro");
    records_.Client(kRequester, kOther);
    records_.Client("c0000002-1111-4222-8333-555555555555", kThird);
    records_.Repository(kRepo, kRealm);
    // This grant is what gives kOther access to the repository; the revocation test takes it away
    // again.
    records_.Grant(kRepo, kRealm, kOther, "rw");
    locks_ = std::make_unique<repoworker::testing::LockedRepositories>(dir_);
    ASSERT_EQ(locks_->Create(kRepo, {kFile, "other.txt"}), "");
    repoworker::ServicePublisher rebuild;
    rebuild.ServiceWC = wc();
    rebuild.DataAuthzFile = dir_ + "/repos-authz";
    rebuild.Runner = std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", wc());
    // Runs after the realm, client and grant records are written, because the authority is rebuilt
    // from them.
    ASSERT_TRUE(rebuild.rebuildGrantAuthority());
    // With --force, svn goes down into the already versioned root and picks up unversioned files;
    // without it, svn would decline the path as already under version control.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "records", wc()});
  }

  // The lock on kFile, held by kClient with `comment` (a -F file).
  std::string LockAsHolder(const std::string& comment) {
    // Passing the comment in a file keeps its quotes and line ends out of the command line.
    const std::string file = dir_ + "/comment";
    WriteText(file, comment);
    repoworker::testing::ToolRun r = locks_->Lock(kClient, kRepo, kFile, {"-F", file});
    // ASSERT macros need a function returning void, so a failed lock is only reported here and the
    // test runs on with whatever token is found.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return locks_->Token(kRepo, kFile);
  }
  Outcome RequestRelease(const std::string& client, const std::string& token,
                         const std::string& operation) {
    // observed_lock_id names the lock the requester saw. Path and token go into the JSON
    // unescaped, so neither may hold a quote or backslash. The client is named in the ticket and
    // again to Control.
    return Control(Ticket("REQUEST_LOCK_RELEASE",
                          std::string(R"({"repo_id":")") + kRepo + R"(","path":")" + kFile +
                              R"(","observed_lock_id":")" + token + "\"}",
                          operation, kRequest, client),
                   client);
  }
  Outcome Decide(const std::string& type, const std::string& client, const std::string& id,
                 const std::string& operation) {
    // The ticket carries only the request id: type chooses between accepting and dismissing, and
    // the client decides whether the answer is allowed.
    return Control(Ticket(type, R"({"request_id":")" + id + "\"}", operation, kRequest, client),
                   client);
  }
  static v1::LockReleaseResult Body(const Outcome& o) {
    v1::Result r = ParseLine(o.out);
    EXPECT_EQ(r.status, "ok") << o.out << o.err;
    v1::LockReleaseResult body;
    // DecodePayload returns an error, so false means success. It is tried even after a status
    // other than "ok", and the caller then works with whatever was decoded.
    EXPECT_FALSE(v1::DecodePayload(r.result.text, body)) << o.out;
    return body;
  }
  static std::string Refusal(const Outcome& o) {
    // A refusal is still an answered ticket, so the program exits 0 and the reason is in the
    // result line. Without an error the status is returned, so an unexpected success shows up as
    // "ok" in the failed comparison.
    EXPECT_EQ(o.status, 0) << o.err;
    v1::Result r = ParseLine(o.out);
    return r.error ? r.error->code + ": " + r.error->message : r.status;
  }
  std::vector<clientview::LockReleaseRequest> Entries(const std::string& client) {
    return records_.View(client).lock_release_requests;
  }
  // The newest revision of the service repository as text. The caller converts it with stol, which
  // stops at a trailing newline.
  std::string Youngest() { return Tool("svnlook", {"youngest", dir_ + "/svc-repo"}); }
  std::string RequestDir() { return dir_ + "/results/lock-release-requests"; }

  AuthorityRecords records_{""};
  std::unique_ptr<repoworker::testing::LockedRepositories> locks_;
};

TEST_F(LockReleaseE2E, RequestAnswerAndRefusals) {
  const std::string token = LockAsHolder(Passport(kRealm) + "\n");
  ASSERT_FALSE(token.empty());

  const std::string head = Youngest();
  Outcome asked = RequestRelease(kRequester, token, "d0000001-1111-4222-8333-555555555555");
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.err, "");
  const v1::LockReleaseResult first = Body(asked);
  EXPECT_EQ(first.state, "pending");
  EXPECT_EQ(first.path, kFile);
  // Both views must change in one commit: if head was 7, the request leaves 8, and that revision
  // touches these two files and nothing else.
  EXPECT_EQ(std::stol(Youngest()), std::stol(head) + 1);
  EXPECT_EQ(Tool("svnlook", {"changed", dir_ + "/svc-repo"}),
            std::string("U   clients/") + kClient + "/view.json\nU   clients/" + kRequester +
                "/view.json\n");

  ASSERT_EQ(Entries(kRequester).size(), 1u);
  EXPECT_EQ(Entries(kRequester)[0].role, "requester");
  EXPECT_EQ(Entries(kRequester)[0].counterparty_realm_alias, "owner-team");
  EXPECT_EQ(Entries(kRequester)[0].request_id, first.request_id);
  ASSERT_EQ(Entries(kClient).size(), 1u);
  EXPECT_EQ(Entries(kClient)[0].role, "holder");
  EXPECT_EQ(Entries(kClient)[0].counterparty_realm_alias, "other-team");
  // This client belongs to the holder's realm yet gets no entry: the request goes to the client
  // holding the lock, not to its whole realm.
  EXPECT_TRUE(Entries(kReadOnlyClient).empty());

  // The operation id is new, but requester and token are the same, so the pending request is found
  // and its id returned instead of a second one being opened.
  EXPECT_EQ(Body(RequestRelease(kRequester, token, "d0000002-1111-4222-8333-555555555555")).request_id,
            first.request_id);
  EXPECT_EQ(Refusal(RequestRelease(kClient, token, "d0000003-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_SELF: the authenticated installation already holds this lock");
  // One extra character gives a token that matches no lock, and the answer is the same as for a
  // lock already released.
  EXPECT_EQ(Refusal(RequestRelease(kRequester, token + "x", "d0000004-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_STALE: the observed lock no longer exists");
  // This client shares the owner's realm but was recorded as "ro". It may neither ask for the lock
  // nor, in the next check, answer the request.
  EXPECT_EQ(Refusal(RequestRelease(kReadOnlyClient, token, "d0000005-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_FORBIDDEN: authenticated session cannot request this lock");
  EXPECT_EQ(Refusal(Decide("ACCEPT_LOCK_RELEASE", kReadOnlyClient, first.request_id,
                           "d0000006-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_FORBIDDEN: authenticated session cannot answer this request");
  // The requester takes part in the request but does not hold the lock, so it gets a different
  // message from the client above.
  EXPECT_EQ(Refusal(Decide("DISMISS_LOCK_RELEASE", kRequester, first.request_id,
                           "d0000007-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_FORBIDDEN: only the current lock holder can answer this request");

  // The two refused answers have not settled the request, so the holder can still accept it, and
  // the new state has to reach both views.
  EXPECT_EQ(Body(Decide("ACCEPT_LOCK_RELEASE", kClient, first.request_id,
                        "d0000008-1111-4222-8333-555555555555"))
                .state,
            "accepted");
  EXPECT_EQ(Entries(kRequester)[0].state, "accepted");
  EXPECT_EQ(Entries(kClient)[0].state, "accepted");
  // Empty output means that eight tickets, five of them refused, left no uncommitted or
  // unversioned file in the working copy.
  EXPECT_EQ(Tool("svn", {"status", wc()}), "");
}

// The realm a holder writes into its own passport is shown only when the
// holder's client record names it.
TEST_F(LockReleaseE2E, HolderRealmFromTheCommentIsCheckedAgainstTheClientRecord) {
  // kClient is recorded under kRealm, so a passport naming kThird contradicts the record. The
  // request still goes through, with the realm left blank rather than filled with either of the
  // two.
  const std::string token = LockAsHolder(Passport(kThird));
  const v1::LockReleaseResult r =
      Body(RequestRelease(kRequester, token, "d0000011-1111-4222-8333-555555555555"));
  ASSERT_EQ(Entries(kRequester).size(), 1u);
  EXPECT_EQ(Entries(kRequester)[0].counterparty_realm_alias, "");
  repoworker::LockReleaseRecord stored;
  base::Result<std::vector<base::DirEntry>> files = base::ReadDir(RequestDir());
  ASSERT_TRUE(files);
  // The file name is a derived key, so the test takes the only file present instead of computing
  // it. The realm must be blank in the stored record too, not just in the view.
  ASSERT_EQ(files->size(), 1u);
  ASSERT_FALSE(repoworker::decodeJSONFile(RequestDir() + "/" + (*files)[0].name, stored));
  EXPECT_EQ(stored.request_id, r.request_id);
  EXPECT_EQ(stored.holder_realm_id, "");
}

TEST_F(LockReleaseE2E, SweepAtTheNextRequestSeesTheLockGone) {
  const std::string token = LockAsHolder("line one\n");
  const std::string id =
      Body(RequestRelease(kRequester, token, "d0000021-1111-4222-8333-555555555555")).request_id;
  // Unlocking with svn does not pass through the control program, so nothing updates the stored
  // request at this point.
  ASSERT_EQ(locks_->Unlock(kClient, kRepo, kFile).exit_code, 0);
  // Any request sweeps first; this one finds nothing to ask about.
  EXPECT_EQ(Refusal(RequestRelease(kRequester, token, "d0000022-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_STALE: the observed lock no longer exists");
  // The refused ticket adds no entry of its own: the old one remains under its first id, and both
  // participants see it as lock_gone.
  ASSERT_EQ(Entries(kRequester).size(), 1u);
  EXPECT_EQ(Entries(kRequester)[0].request_id, id);
  EXPECT_EQ(Entries(kRequester)[0].state, "lock_gone");
  EXPECT_EQ(Entries(kClient)[0].state, "lock_gone");
}

TEST_F(LockReleaseE2E, OldFinishedRequestIsRemovedWithItsEntries) {
  const std::string token = LockAsHolder("held\n");
  // Eight days back, with an expiry three hours later, so the request is old by its update time as
  // well as its expiry.
  const base::Time old = base::Clock::SystemNow().add(-std::chrono::hours(24 * 8));
  // The key is made from repository, token and requester. It has to equal the one the program
  // computes, or the request below would miss this record and open a new pending one.
  const std::string key = repoworker::lockReleaseKey(kRepo, token, kRequester);
  WriteText(RequestDir() + "/" + key + ".json",
            std::string("{\n  \"schema\": \"torvex.lock-release-request/v1\",\n"
                        "  \"request_id\": \"f0000001-1111-4222-8333-555555555555\",\n"
                        "  \"repo_id\": \"") +
                kRepo + "\",\n  \"path\": \"" + kFile + "\",\n  \"observed_lock_id\": \"" + token +
                "\",\n  \"requester_client_id\": \"" + kRequester +
                "\",\n  \"requester_realm_id\": \"" + kOther + "\",\n  \"holder_client_id\": \"" +
                kClient + "\",\n  \"holder_realm_id\": \"" + kRealm +
                "\",\n  \"state\": \"accepted\",\n  \"created_at\": \"" +
                base::FormatRFC3339(old) + "\",\n  \"updated_at\": \"" + base::FormatRFC3339(old) +
                "\",\n  \"expires_at\": \"" +
                base::FormatRFC3339(old.add(std::chrono::hours(3))) + "\"\n}\n",
            0600);
  // While the lock stands the request stays, and the sweep lists it.
  Outcome first = RequestRelease(kRequester, token, "d0000031-1111-4222-8333-555555555555");
  // "accepted" instead of "pending" shows that the handwritten record was found. Writing the file
  // put nothing into the views, so the entries checked next come from this run.
  EXPECT_EQ(Body(first).state, "accepted");
  ASSERT_EQ(Entries(kRequester).size(), 1u);
  ASSERT_EQ(Entries(kClient).size(), 1u);

  ASSERT_EQ(locks_->Unlock(kClient, kRepo, kFile).exit_code, 0);
  Outcome next = RequestRelease(kRequester, token, "d0000032-1111-4222-8333-555555555555");
  EXPECT_EQ(Refusal(next), "LOCK_RELEASE_STALE: the observed lock no longer exists");
  EXPECT_EQ(next.err, "");
  // Record and entries go together. The recent request in the test above kept its entries as
  // lock_gone; this one was already finished and old.
  EXPECT_FALSE(fs::exists(RequestDir() + "/" + key + ".json"));
  EXPECT_TRUE(Entries(kRequester).empty());
  EXPECT_TRUE(Entries(kClient).empty());
}

TEST_F(LockReleaseE2E, DamagedRecordIsReportedWhileTheTicketIsAnswered) {
  const std::string token = LockAsHolder("held\n");
  // Valid JSON, but with a number as schema, so the file can be read and yet not decoded as a
  // record.
  WriteText(RequestDir() + "/" + std::string(64, 'a') + ".json", "{\"schema\": 1}", 0600);
  Outcome o = RequestRelease(kRequester, token, "d0000041-1111-4222-8333-555555555555");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Body(o).state, "pending");
  // The complaint goes to stderr alone; exit status and answer are those of an undisturbed
  // request.
  EXPECT_TRUE(o.err.starts_with("lock request maintenance: lock release maintenance: decode lock "
                                "release request: "))
      << o.err;
  // The first newline has to be the last character, so the complaint is exactly one line.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

TEST_F(LockReleaseE2E, RevokingTheRequesterDropsItsEntry) {
  const std::string token = LockAsHolder("held\n");
  Body(RequestRelease(kRequester, token, "d0000051-1111-4222-8333-555555555555"));
  ASSERT_EQ(Entries(kRequester).size(), 1u);
  Outcome revoke = Control(Ticket("REVOKE_ACCESS",
                                  std::string(R"({"repo_id":")") + kRepo +
                                      R"(","recipient_realm_id":")" + kOther + "\"}",
                                  "d0000052-1111-4222-8333-555555555555"));
  ASSERT_EQ(ParseLine(revoke.out).status, "ok") << revoke.out << revoke.err;
  // Losing the grant takes both the repository and the request entry out of the requester's view.
  // The lock itself was not touched, and the holder keeps its entry.
  EXPECT_TRUE(records_.View(kRequester).repositories.empty());
  EXPECT_TRUE(Entries(kRequester).empty());
  ASSERT_EQ(Entries(kClient).size(), 1u);
  // The next request's sweep keeps the holder's entry and adds none back.
  EXPECT_EQ(Refusal(RequestRelease(kRequester, token, "d0000053-1111-4222-8333-555555555555")),
            "LOCK_RELEASE_FORBIDDEN: authenticated session cannot request this lock");
  EXPECT_TRUE(Entries(kRequester).empty());
  EXPECT_EQ(Entries(kClient).size(), 1u);
}

TEST_F(LockReleaseE2E, DeletingTheRepositoryDropsEveryEntry) {
  const std::string token = LockAsHolder("held\n");
  Body(RequestRelease(kRequester, token, "d0000061-1111-4222-8333-555555555555"));
  ASSERT_EQ(Entries(kRequester).size(), 1u);
  ASSERT_EQ(Entries(kClient).size(), 1u);
  // The lock is still held when the repository is deleted. Unlike the revocation above, which
  // leaves the holder's entry, this clears both views.
  Outcome deleted = Control(Ticket("DELETE_REPOSITORY",
                                   std::string(R"({"repo_id":")") + kRepo + "\"}",
                                   "d0000062-1111-4222-8333-555555555555"));
  ASSERT_EQ(ParseLine(deleted.out).status, "ok") << deleted.out << deleted.err;
  EXPECT_TRUE(records_.View(kClient).repositories.empty());
  EXPECT_TRUE(records_.View(kRequester).repositories.empty());
  EXPECT_TRUE(Entries(kClient).empty());
  EXPECT_TRUE(Entries(kRequester).empty());
}

}  // namespace
}  // namespace torvex::e2e
