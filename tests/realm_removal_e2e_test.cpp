// A realm removing itself through the built repository-control program: two
// clients made active by the activation manager, the request, the code mail
// delivered by one pass of the one-shot chain to a real SMTP relay, a wrong
// code, the mailed code, and what the removal leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/strings.hpp"
#include "internal/servertool/mail.hpp"
#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/data_erasure.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/public_share_seed.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace rw = repoworker;

// Drives the repository-control program from outside, one ticket per call, and judges each removal
// by the files it leaves: removal record, mail job, fence, authorized keys, grants, manifest and
// archives. SetUp makes two clients active through an activation manager that shares its files
// with the program. A test then seeds the service repository, sends the request, takes the code
// from the mail job that the request wrote, and sends the confirmation. That order is fixed, since
// the code exists nowhere before the request. All tickets sent through Send carry the same
// operation id, while the request id tells a new ticket from a repeated one.
constexpr const char* kRemoval = "77777777-2222-4333-8444-555555555555";
constexpr const char* kOtherRealm = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOwnedRepo = "d1000000-0000-4000-8000-000000000000";
constexpr const char* kForeignRepo = "f1000000-0000-4000-8000-000000000000";

// The base64 part of an authorized key line.
std::string KeyBody(const std::string& key) {
  // For "ssh-ed25519 AAAA me" the first space is at 11, so start is 12 and the result is "AAAA".
  // Without a trailing comment the second find gives npos and substr runs to the end of the
  // string. Matching on this part alone ignores options and comments around the key in the
  // authorized keys file.
  const std::size_t start = key.find(' ') + 1;
  return key.substr(start, key.find(' ', start) - start);
}

// The single digit completes the last group of twelve, so n must stay within 0 to 9; 10 would make
// the id one character too long.
std::string RequestID(int n) { return "88888888-2222-4333-8444-00000000000" + std::to_string(n); }

// Holds what the tests share: the loaded configuration, the manager that activated the clients,
// and the key texts to look for afterwards. The helpers read from disk on each call, so they see
// what the program wrote last.
class RealmRemovalE2E : public WorkerE2E {
 protected:
  void SetUp() override {
    WorkerE2E::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // below would run without a prepared directory.
    if (IsSkipped()) return;
    // Two groups of secrets are asked for: Store() needs the OTP pepper and the activation manager
    // is built from the activation section.
    base::Result<serverconfig::Config> config = serverconfig::LoadFor(
        dir_ + "/etc/server.json", serverconfig::SecretOTP | serverconfig::SecretActivation);
    ASSERT_TRUE(config) << config.error().text();
    config_ = *config;
    base::Result<activation::Manager> m = activation::New(nullptr, config_.Activation);
    ASSERT_TRUE(m) << m.error().text();
    // The manager can only be built once the configuration is loaded, after the fixture object
    // exists, hence the pointer.
    manager_ = std::make_unique<activation::Manager>(*std::move(m));
    // Both clients as a finished deployment leaves them: staged, proved,
    // published.
    for (const char* client : {kClient, kReadOnlyClient}) {
      activation::testing::Key key = keys_.NewKey(client);
      // The grant is valid for an hour from now, so it can't run out between staging and
      // publishing.
      onboarding::ActivationGrant grant = activation::testing::Server::Grant(
          OperationOf(client), client, kRealm, key,
          base::Clock::SystemNow().add(std::chrono::hours(1)));
      // Stage and RecordProof return an error that tests true on failure, so success is
      // ASSERT_FALSE; Publish returns a Result, which tests true on success. The three steps have
      // to run in this order for a client to become active.
      ASSERT_FALSE(manager_->Stage(grant));
      ASSERT_FALSE(manager_->RecordProof(grant.OperationID, grant.ClientID));
      base::Result<std::int64_t> rev = manager_->Publish(base::Background(), grant);
      ASSERT_TRUE(rev) << rev.error().text();
      keys_text_.push_back(key.public_text);
    }
    // Only the public text is kept: it goes into the request, and no test here logs in with the
    // key.
    recovery_key_ = keys_.NewKey("recovery", "").public_text;
  }

  // Swaps the first character for 0, so "a1b2" becomes "01b2". The tests use the same mapping to
  // find a client's activation record again. Two clients differing only in their first character
  // would collide.
  static std::string OperationOf(const std::string& client) {
    return "0" + client.substr(1);
  }
  std::string AuthorizedKeys() const {
    return base::testing::ReadText(config_.Activation.AuthorizedKeysFile);
  }
  std::string RequestPayload() const {
    return R"({"notification_email":"Owner@Example.org","erasure_requested":false,)"
           R"("recovery_public_key":")" +
           recovery_key_ + "\"}";
  }
  static std::string ConfirmPayload(const std::string& code) {
    return R"({"otp":")" + code + "\"}";
  }
  // A refusal the program reports as a result still exits with 0, so callers look at the parsed
  // status and error. A ticket turned away before any result exits differently and has to go
  // through Control. Pass raw to keep the exact output for a byte comparison.
  control::v1::Result Send(const std::string& type, const std::string& payload,
                           const std::string& request_id, Outcome* raw = nullptr) {
    Outcome o = Control(Ticket(type, payload, kRemoval, request_id));
    EXPECT_EQ(o.status, 0) << o.err;
    if (raw) *raw = o;
    return ParseLine(o.out);
  }
  // Uses the root, pepper and limits of the loaded configuration, so that records written by the
  // program can be read back here.
  rw::RealmRemovalStore Store() const {
    rw::RealmRemovalStore s;
    s.Root = dir_ + "/results/realm-removals";
    s.OTPPepper = config_.Onboarding.OTPPepper;
    s.TTL = config_.Onboarding.OperationTTL;
    s.Attempts = config_.Onboarding.OTPAttempts;
    return s;
  }
  // A fatal assertion can't be used in a function that returns a value. On failure the test is
  // marked failed and gets an empty record, so its later comparisons fail too instead of reading a
  // missing value.
  rw::RealmRemovalRecord Record() const {
    base::Result<rw::RealmRemovalRecord> r = Store().Load(kRemoval);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : rw::RealmRemovalRecord{};
  }
  std::string MailPath() const { return Store().mailPath(kRemoval); }
  // The fence is named after the realm, not the removal operation, unlike the record and the mail
  // job.
  std::string FencePath() const {
    return dir_ + "/act/realm-removal-fences/" + std::string(kRealm) + ".json";
  }

  // Records committed to the service repository as the publisher leaves
  // them.
  void Commit(const std::function<void(const rw::testing::AuthorityRecords&)>& write) {
    // The callback writes into the working copy, and nothing reaches the service repository until
    // the commit. With --force, svn add accepts the already versioned top directory and picks up
    // the new files below it.
    rw::testing::AuthorityRecords records(wc());
    write(records);
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "torvex: seed", wc()});
  }

  serverconfig::Config config_;
  std::unique_ptr<activation::Manager> manager_;
  activation::testing::Server keys_;
  // Public key lines of both clients, in the order they were published.
  std::vector<std::string> keys_text_;
  std::string recovery_key_;
};

TEST_F(RealmRemovalE2E, MailedCodeRemovesTheRealm) {
  // Another realm's repository shared with this one: its grant is withdrawn.
  Commit([](const rw::testing::AuthorityRecords& r) {
    // The other realm and its repository are recorded along with the grant that refers to them.
    // This realm owns nothing here, which gives the counts 0 and 1 in the reply.
    r.Realm(kOtherRealm);
    r.Repository(kForeignRepo, kOtherRealm);
    r.Grant(kForeignRepo, kOtherRealm, kRealm, "r");
  });

  control::v1::Result requested = Send("REALM_REMOVE_REQUEST", RequestPayload(), RequestID(1));
  ASSERT_EQ(requested.status, "ok") << (requested.error ? requested.error->message : "");
  // Taken before any code is tried, so it serves as the baseline for the attempt count below.
  const rw::RealmRemovalRecord waiting = Record();
  // The whole text is compared, so field order counts as well. The expiry comes from the stored
  // record, which ties the reply to what was saved; the two active clients are those from SetUp.
  EXPECT_EQ(requested.result.text,
            R"({"expires_at":")" + base::FormatRFC3339(waiting.expires_at) +
                R"(","active_client_count":2,"owned_repository_count":0,"foreign_grant_count":1,)"
                R"("admin_contact":"noreply@example.org"})");

  // One pass of the mail chain, as the mail program runs it after the
  // request, delivers the code to the relay.
  fs::create_directories(dir_ + "/sink");
  base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(dir_ + "/sink", {});
  ASSERT_TRUE(sink) << sink.error().text();
  // Read before the delivery pass, so that the code and the other mail fields are at hand
  // afterwards whatever the pass does to the job file.
  rw::RealmRemovalMailJob job = *rw::loadMail(MailPath());
  // A copy, so that pointing delivery at the sink leaves config_ as the other checks need it. The
  // sink is reached without TLS.
  serverconfig::Config mail_config = config_;
  mail_config.SMTP.Address = sink->address();
  mail_config.SMTP.TLSMode = "none";
  // Ensures the prepared store is the very directory the configuration names; otherwise the next
  // step would open a different one.
  ASSERT_EQ(onboarding::testing::MakeStoreRoot(dir_), config_.Root);
  base::Result<onboarding::Files> files =
      onboarding::OpenPrepared(config_.Root, {onboarding::AreaAll, false}, config_.Onboarding);
  ASSERT_TRUE(files) << files.error().text();
  std::ostringstream out, err;
  ASSERT_EQ(servertool::deliverPendingMail(*files, out, err, mail_config), 0) << err.str();
  base::Result<std::vector<testing::ReceivedMessage>> got = sink->messages();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // The message was rendered while its job was in the sending state. Setting the same state on the
  // copy read earlier lets the renderer reproduce the delivered bytes exactly.
  job.delivery_state = "sending";
  EXPECT_EQ((*got)[0].content, *rw::RenderRealmRemovalMail(config_.SMTPFrom,
                                                            config_.MessageIDDomain, job));
  EXPECT_EQ((*got)[0].rcpt_tos, std::vector<std::string>{"Owner@example.org"});
  const std::string code = job.otp;
  // The code stands on a line of its own, with CRLF on both sides.
  EXPECT_NE((*got)[0].content.find("\r\n" + code + "\r\n"), std::string::npos);
  ASSERT_FALSE(sink->stop());

  // A wrong code costs one attempt and leaves the operation open.
  control::v1::Result wrong =
      Send("REALM_REMOVE_CONFIRM", ConfirmPayload("AAAAAAAAAAAAAAAAAAAAAAAA"), RequestID(2));
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->code, "REALM_REMOVE_CONFIRM_RETRY");
  EXPECT_EQ(wrong.error->message, "realm removal OTP invalid");
  // The attempt is charged to the stored record, so it counts across separate runs of the program.
  EXPECT_EQ(Record().attempts_left, waiting.attempts_left - 1);
  EXPECT_EQ(Record().state, "awaiting_confirmation");
  // Both keys must still be there: a wrong code may not touch the clients.
  for (const std::string& key : keys_text_) {
    EXPECT_NE(AuthorizedKeys().find(KeyBody(key)), std::string::npos);
  }

  Outcome first;
  // The raw output is kept for the replay comparison at the end.
  control::v1::Result done =
      Send("REALM_REMOVE_CONFIRM", ConfirmPayload(code), RequestID(3), &first);
  ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
  const rw::RealmRemovalRecord completed = Record();
  EXPECT_EQ(completed.state, "completed");
  const std::string confirmed = base::FormatRFC3339(*completed.confirmed_at);
  // With no archives there is nothing to download, so the window closes at the moment of
  // confirmation and the grace of 240 hours, ten days, runs from there. Confirmed on 1 March at
  // 12:00 UTC, it ends on 11 March at 12:00 UTC.
  const std::string grace_end =
      base::FormatRFC3339(completed.confirmed_at->add(std::chrono::hours(240)));
  EXPECT_EQ(done.result.text,
            R"({"state":"completed","manifest":{"schema":"torvex.realm-recovery-manifest/v1",)"
            R"("operation_id":")" + std::string(kRemoval) + R"(","realm_id":")" + kRealm +
                R"(","archives":[],"download_until":")" + confirmed +
                R"(","admin_grace_until":")" + grace_end + R"(","created_at":")" + confirmed +
                R"("},"admin_contact":"noreply@example.org","erasure_requested":false,)"
                R"("erasure_max_days":90})");

  // The fence stays; both clients are revoked and their keys are gone.
  EXPECT_TRUE(fs::exists(FencePath()));
  for (const std::string& key : keys_text_) {
    EXPECT_EQ(AuthorizedKeys().find(KeyBody(key)), std::string::npos);
  }
  for (const char* client : {kClient, kReadOnlyClient}) {
    activation::Record r;
    // Activation records are filed by operation id, so the client id is mapped first.
    ASSERT_FALSE(base::json::Decode(
        base::testing::ReadText(dir_ + "/act/records/" + OperationOf(client) + ".json"), r,
        base::json::Mode::kLenient));
    EXPECT_EQ(r.state, "revoked") << client;
    EXPECT_EQ(r.revoke_reason, "realm removal confirmed");
  }
  // Reads the latest committed revision straight from the repository, because the test's working
  // copy was not updated. The grant file stays and changes state; it is not deleted.
  EXPECT_NE(Tool("svnlook", {"cat", dir_ + "/svc-repo",
                             "admin/grants/" + std::string(kForeignRepo) + "/" + kRealm + ".json"})
                .find("\"state\": \"revoked\""),
            std::string::npos);
  const std::string manifest =
      base::testing::ReadText(dir_ + "/results/recovery-manifests/" + kRemoval + ".json");
  // The stored manifest writes an empty archive list as null, while the reply above shows it as
  // []. Without an archive no recovery key file is made either.
  EXPECT_NE(manifest.find("\"archives\": null"), std::string::npos) << manifest;
  EXPECT_FALSE(fs::exists(dir_ + "/results/recovery-keys/" + std::string(kRemoval) + ".json"));

  // The same ticket again is answered from the stored result.
  Outcome replay;
  // Same operation, request id and payload as the successful confirmation. The removal is complete
  // by now, yet the output must match byte for byte.
  Send("REALM_REMOVE_CONFIRM", ConfirmPayload(code), RequestID(3), &replay);
  EXPECT_EQ(replay.out, first.out);
}

// The realm's repository on disk with two revisions.
void SeedRepository(const std::string& dir) {
  // The id in the path must match the authority record the test commits. Each mkdir on a file URL
  // commits at once, so the two calls make revisions 1 and 2. The directory has to be absolute for
  // the URL to be valid.
  const std::string repo = dir + "/repos/" + kOwnedRepo;
  fs::create_directories(dir + "/repos");
  Tool("svnadmin", {"create", repo});
  Tool("svn", {"mkdir", "-q", "-m", "one", "file://" + repo + "/one"});
  Tool("svn", {"mkdir", "-q", "-m", "two", "file://" + repo + "/two"});
}

TEST_F(RealmRemovalE2E, RealmOwningARepositoryThatCannotBeDeletedStaysFenced) {
  Commit([](const rw::testing::AuthorityRecords& r) { r.Repository(kOwnedRepo, kRealm); });
  SeedRepository(dir_);
  const std::string repo = dir_ + "/repos/" + kOwnedRepo;
  // A file of another user: the deletion cannot take the repository.
  ASSERT_EQ(::chown((repo + "/db/current").c_str(), 65534, 65534), 0);
  control::v1::Result requested = Send("REALM_REMOVE_REQUEST", RequestPayload(), RequestID(1));
  ASSERT_EQ(requested.status, "ok") << (requested.error ? requested.error->message : "");
  EXPECT_NE(requested.result.text.find(R"("owned_repository_count":1,)"), std::string::npos);
  // Takes the code from the job file; the mail chain is not needed for this case.
  const std::string code = rw::loadMail(MailPath())->otp;

  const std::string confirm = ConfirmPayload(code);
  // The first pass moves the record to deleting and stops at the foreign file. The second sends
  // the same ticket to a removal already in that state and must end the same way, neither
  // completing nor falling back.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    control::v1::Result retry = Send("REALM_REMOVE_CONFIRM", confirm, RequestID(2));
    ASSERT_TRUE(retry.error);
    EXPECT_EQ(retry.error->code, "REALM_REMOVE_CONFIRM_RETRY");
    EXPECT_NE(retry.error->message.find("repository file db/current is owned by "),
              std::string::npos)
        << retry.error->message;
    EXPECT_EQ(Record().state, "deleting");
    EXPECT_TRUE(fs::exists(FencePath()));
  }
  // Both seeded revisions are still readable, so the failed deletion left the repository whole.
  EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "2\n");
  // No client was revoked, but none gets another ticket through.
  for (const std::string& key : keys_text_) {
    EXPECT_NE(AuthorizedKeys().find(KeyBody(key)), std::string::npos);
  }
  // Goes through Control because Send expects exit status 0. The ticket has an operation id of its
  // own, so it is the fence on the realm that stops it, before any result is written.
  Outcome refused = Control(Ticket("GET_GUI_BLOB", "{}", RequestID(9), RequestID(9)));
  EXPECT_EQ(refused.status, 65);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "repository worker: authenticated realm is being removed\n");
  // The manifest must not appear while an owned repository is still undeleted.
  EXPECT_FALSE(fs::exists(dir_ + "/results/recovery-manifests/" + std::string(kRemoval) + ".json"));
}

TEST_F(RealmRemovalE2E, ConfirmedRemovalWithErasureArchivesTheOwnedRepository) {
  Commit([](const rw::testing::AuthorityRecords& r) { r.Repository(kOwnedRepo, kRealm); });
  SeedRepository(dir_);
  std::string payload = RequestPayload();
  // The replaced text is 25 characters long: 19 for the quoted name, 1 for the colon and 5 for
  // false. If RequestPayload changes its spelling, find returns npos and replace throws.
  payload.replace(payload.find("\"erasure_requested\":false"), 25, "\"erasure_requested\":true");
  ASSERT_EQ(Send("REALM_REMOVE_REQUEST", payload, RequestID(1)).status, "ok");
  const std::string code = rw::loadMail(MailPath())->otp;
  control::v1::Result done = Send("REALM_REMOVE_CONFIRM", ConfirmPayload(code), RequestID(2));
  ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
  const rw::RealmRemovalRecord completed = Record();
  EXPECT_EQ(completed.state, "completed");
  EXPECT_FALSE(fs::exists(dir_ + "/repos/" + std::string(kOwnedRepo)));

  // The archive kept for recovery: its retention became the download window
  // and the grace follows it.
  const std::string deletion = servertool::realmRemovalDeletionID(kRemoval, kOwnedRepo);
  // The deletion id follows from the removal and the repository, so the test can compute the file
  // names itself. The description and the dump share this stem.
  const std::string base =
      dir_ + "/results/deleted-repositories/" + std::string(kOwnedRepo) + "-" + deletion;
  auto archive = rw::loadDeletionArchive(base + ".json", base + ".svndump", kOwnedRepo, deletion);
  // Two levels to check: the outer one is a load error, the inner one a missing archive.
  ASSERT_TRUE(archive && *archive) << (archive ? "absent" : archive.error().text());
  ASSERT_TRUE((*archive)->recovery_download_until);
  // Counted from the archive's creation on day 0, the download window ends on day 30 and the
  // archive may be deleted on day 40.
  EXPECT_EQ((*archive)->delete_after,
            (*archive)->recovery_download_until->add(std::chrono::hours(240)));
  EXPECT_EQ(*(*archive)->recovery_download_until,
            (*archive)->created_at.add(std::chrono::hours(24 * 30)));

  // In the manifest, with the key bound to it.
  const std::string manifest =
      base::testing::ReadText(dir_ + "/results/recovery-manifests/" + kRemoval + ".json");
  EXPECT_NE(manifest.find(rw::recoveryArchiveID(kOwnedRepo, deletion)), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find((*archive)->sha256), std::string::npos) << manifest;
  // Unlike the removal without repositories, this one has an archive to open, so a key file
  // exists.
  EXPECT_TRUE(fs::exists(dir_ + "/results/recovery-keys/" + std::string(kRemoval) + ".json"));

  // The erasure request waits for the backups to age out.
  rw::DataErasureStore erasure{dir_ + "/results/data-erasure", nullptr};
  base::Result<rw::DataErasureRecord> request = erasure.load(kRemoval);
  ASSERT_TRUE(request) << request.error().text();
  // The erasure request is stored under the removal's operation id and copies its realm and
  // normalized address.
  EXPECT_EQ(request->state, "awaiting_backup_retention");
  EXPECT_EQ(request->realm_id, kRealm);
  EXPECT_EQ(request->notification_email, "Owner@example.org");
  // The clock starts at the confirmation, not at the first request. 90 days from there matches the
  // erasure_max_days of the reply.
  EXPECT_EQ(request->requested_at, *completed.confirmed_at);
  EXPECT_EQ(request->completion_due_at, completed.confirmed_at->add(std::chrono::hours(24 * 90)));
  // Set already, although the request is still waiting: the live data is gone and the backups are
  // what remains.
  EXPECT_TRUE(request->active_data_deleted_at);
}


// With public shares on, an erasing removal deletes the realm's shares: their
// records become tombstones and their pending mail goes; another realm's
// share and mail stay.
TEST_F(RealmRemovalE2E, ErasureDeletesTheRealmsPublicShares) {
  // No repository is recorded for this realm, so the shares are what this removal has to clear.
  Commit([](const rw::testing::AuthorityRecords& r) {
    r.Realm(kOtherRealm);
    r.Repository(kForeignRepo, kOtherRealm);
  });
  const std::string state = dir_ + "/results/public-shares";
  // Rewrites the file that the program reads on its next run; config_ was loaded earlier and does
  // not change.
  WriteConfig(dir_ + "/repos", PublicSharesMember(dir_));
  publicshares::channel::Store store;
  store.Root = state;
  rw::PublicShareOutbox outbox;
  outbox.Root = state + "/outbox";

  const std::string mine = "5a000000-0000-4000-8000-000000000001";
  const std::string revoked = "5a000000-0000-4000-8000-000000000002";
  const std::string theirs = "5b000000-0000-4000-8000-000000000001";
  SeedShare(store, outbox, mine, kRealm, kOwnedRepo);
  SeedShare(store, outbox, revoked, kRealm, kOwnedRepo);
  SeedShare(store, outbox, theirs, kOtherRealm, kForeignRepo);
  // One share is revoked beforehand, so the removal meets both an active and an already revoked
  // one.
  base::Result<publicshares::channel::Record> revoking = store.Revoke(kRealm, revoked);
  ASSERT_TRUE(revoking) << revoking.error().text();  // also takes its mail
  // Puts a mail back for the revoked share after Revoke took the first one. Otherwise the outbox
  // check below could not show that the removal clears mail of revoked shares as well.
  ASSERT_FALSE(outbox.DeliverPublicShareTokens(base::Background(), *store.load(revoked),
                                               {{"late@example.org", "token-late"}}));

  std::string payload = RequestPayload();
  payload.replace(payload.find("\"erasure_requested\":false"), 25, "\"erasure_requested\":true");
  control::v1::Result requested = Send("REALM_REMOVE_REQUEST", payload, RequestID(1));
  ASSERT_EQ(requested.status, "ok") << (requested.error ? requested.error->message : "");
  const std::string code = rw::loadMail(MailPath())->otp;
  control::v1::Result done = Send("REALM_REMOVE_CONFIRM", ConfirmPayload(code), RequestID(2));
  ASSERT_EQ(done.status, "ok") << (done.error ? done.error->message : "");
  EXPECT_EQ(Record().state, "completed");

  // The records still load after deletion, but the manifest and the recipients are emptied out of
  // them.
  for (const std::string& id : {mine, revoked}) {
    base::Result<publicshares::channel::Record> r = store.load(id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->State, "deleted");
    EXPECT_FALSE(r->Manifest);
    EXPECT_TRUE(r->Recipients.empty());
  }
  EXPECT_EQ(store.load(theirs)->State, "active");
  base::Result<std::vector<std::string>> jobs = rw::listRecordFiles(outbox.Root, false);
  ASSERT_TRUE(jobs);
  // Before the removal the outbox held mail for all three shares. One job is left, and its channel
  // id shows that it belongs to the other realm.
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(outbox.load((*jobs)[0])->channel_id, theirs);
}

}  // namespace
}  // namespace torvex::e2e
