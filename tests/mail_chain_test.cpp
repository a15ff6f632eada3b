// The one-shot mail pass against a real relay (aiosmtpd) and the scripted
// one, with the realm removal and upload channel outboxes on disk, run as
// the state account that owns them in production.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/child_testing.hpp"
#include "base/files_testing.hpp"
#include "internal/servertool/mail.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "pkg/smtpsubmit/fake_relay.hpp"
#include "tests/harness/mail_chain_pass.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex {
namespace {

namespace relay = smtpsubmit::testing;
using repoworker::RealmRemovalMailJob;
using repoworker::UploadChannelMailJob;

// Places mail jobs in the outboxes, runs single passes over them and checks exit status, output
// and the state left on disk. Removal and Upload write the jobs, Run hands the trees to the state
// account and starts the pass, and config_ says where to look and which relay to use. A pass deals
// with one message, realm removals before upload invitations, so a test with several jobs calls
// Run repeatedly. Changes to config_ have to be made before the Run they are meant for.
constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kUploadID = "00000007-0000-4000-8000-000000000000";

class MailChainTest : public onboarding::testing::StoreTest {
 protected:
  void SetUp() override {
    // Both skip checks come before the base SetUp, so a skipped run does not set up a store.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the state account";
    base::Result<e2e::StateAccount> account = e2e::EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    StoreTest::SetUp();
    // tmp_ belongs to the base fixture, so paths can be built from it only after the base SetUp
    // has run.
    results_ = tmp_ + "/results";
    std::filesystem::create_directories(results_);
    config_.SMTPFrom = "torvex@mail.example";
    config_.MessageIDDomain = "mail.example";
    config_.Repositories.ResultsRoot = results_;
    config_.PublicShares.BaseURL = "https://share.example/";
    config_.SMTP.CommandTimeout = std::chrono::seconds(20);
    // This has to lie under the ResultsRoot given to the pass, or the pass would not see the jobs
    // that Removal creates.
    store_.Root = results_ + "/realm-removals";
    store_.OTPPepper = std::string(32, 'p');
    store_.TTL = std::chrono::hours(1);
    store_.Attempts = 3;
  }

  // A requested removal; its pending job.
  RealmRemovalMailJob Removal() {
    base::Result<repoworker::RealmRemovalBegun> begun = store_.BeginOperation(
        kOp, kRealm, {}, {.notification_email = "owner@example.net", .recovery_public_key = "k"});
    EXPECT_TRUE(begun) << begun.error().text();
    // The job is read back from disk because the store fills in values, such as the message id,
    // that are not passed in above and that tests compare later.
    return *repoworker::loadMail(store_.mailPath(kOp));
  }

  // Writes the job file directly, with no store in between, so the fields must already form a
  // valid pending job. The file is named after message_id; kRealm merely serves as a well-formed
  // channel id.
  UploadChannelMailJob Upload() {
    UploadChannelMailJob j;
    j.schema = std::string(repoworker::kUploadChannelMailSchema);
    j.message_id = std::string(kUploadID);
    j.channel_id = std::string(kRealm);
    j.alias = "kasia";
    j.slug = "skany";
    j.delivery_address = "guest@example.net";
    j.invitation = "tok";
    j.state = "pending";
    // Gives the rendered mail a letter outside ASCII to carry.
    j.invitation_message = "Dzień dobry";
    j.created_at = base::Time::FromUnix(1'780'000'000);
    EXPECT_FALSE(repoworker::atomicJSON(UploadPath(), j));
    return j;
  }
  std::string UploadPath() const {
    return results_ + "/public-shares/upload-outbox/" + std::string(kUploadID) + ".json";
  }

  using Pass = e2e::ChainPass;
  // One pass as torvex-mail send runs it: as the state account, on the
  // store and outboxes handed to it (the test wrote them as root).
  Pass Run() {
    // Repeated for every pass, since a test may have written more jobs as root since the last one.
    for (const std::string& tree : {root_, results_}) e2e::ChownTree(tree, account_);
    return e2e::ChainAsState(root_, options_, config_);
  }

  void UseRelay(const std::string& address) { config_.SMTP.Address = address; }

  e2e::StateAccount account_;
  std::string results_;
  serverconfig::Config config_;
  repoworker::RealmRemovalStore store_;
};

TEST_F(MailChainTest, NothingPending) {
  Pass p = Run();
  EXPECT_EQ(p.status, 0);
  // Having nothing to send is a success: exit 0 and a single JSON line, compared as exact text
  // including key order.
  EXPECT_EQ(p.out, "{\"schema\":\"torvex.mail-result/v1\",\"status\":\"no_work\"}\n");
  EXPECT_EQ(p.err, "");
}

TEST_F(MailChainTest, NoResultsRootLooksNoFurther) {
  Upload();
  config_.Repositories.ResultsRoot.clear();
  // StateRoot points at the directory that holds the pending upload, so no_work shows that the
  // pass does not fall back to it when ResultsRoot is empty.
  config_.PublicShares.StateRoot = results_ + "/public-shares";
  Pass p = Run();
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("no_work"), std::string::npos);
  EXPECT_EQ(repoworker::decodeUploadChannelMail(base::testing::ReadText(UploadPath()))->state,
            "pending");
}

TEST_F(MailChainTest, OneMessagePerPassInChainOrder) {
  std::filesystem::create_directories(tmp_ + "/sink");
  base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(tmp_ + "/sink", {});
  ASSERT_TRUE(sink) << sink.error().text();
  UseRelay(sink->address());
  config_.SMTP.TLSMode = "none";

  RealmRemovalMailJob removal = Removal();
  UploadChannelMailJob upload = Upload();

  Pass first = Run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "{\"kind\":\"realm_removal_confirmation\",\"message_id\":\"" +
                           removal.message_id +
                           "\",\"schema\":\"torvex.mail-result/v1\",\"status\":\"queued\"}\n");
  Pass second = Run();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "{\"kind\":\"upload_channel_invitation\",\"message_id\":\"" +
                            std::string(kUploadID) +
                            "\",\"schema\":\"torvex.mail-result/v1\",\"status\":\"queued\"}\n");
  // Both jobs are settled by now, so a third pass sends nothing again, and the sink must hold
  // exactly two messages.
  EXPECT_NE(Run().out.find("no_work"), std::string::npos);

  base::Result<std::vector<testing::ReceivedMessage>> got = sink->messages();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // The copy was read while the job was pending. It is moved to "sending", the state of a claimed
  // job, before the expected text is rendered from it.
  removal.delivery_state = "sending";
  EXPECT_EQ((*got)[0].content, *repoworker::RenderRealmRemovalMail(
                                   config_.SMTPFrom, config_.MessageIDDomain, removal));
  EXPECT_EQ((*got)[0].rcpt_tos, std::vector<std::string>{"owner@example.net"});
  EXPECT_EQ((*got)[0].mail_from, "torvex@mail.example");
  upload.state = "sending";
  // The pass sets its own attempt id and lease. These values only fill the fields; the comparison
  // relies on neither showing up in the message.
  upload.attempt_id = "x";
  upload.lease_until = upload.created_at;
  EXPECT_EQ((*got)[1].content,
            *repoworker::RenderUploadChannelMail(config_.SMTPFrom, config_.MessageIDDomain,
                                                 config_.PublicShares.BaseURL, upload));
  // Base URL, alias, slug and invitation token join into one link, and the CRLF after it shows
  // that the link ends its line unbroken.
  EXPECT_NE((*got)[1].content.find("https://share.example/kasia/skany?invite=tok\r\n"),
            std::string::npos);

  // After the handover the removal record stays on disk as queued with its otp wiped, whereas the
  // upload job's file is removed altogether.
  const RealmRemovalMailJob queued = *repoworker::loadMail(store_.mailPath(kOp));
  EXPECT_EQ(queued.delivery_state, "queued");
  EXPECT_TRUE(queued.otp.empty());
  EXPECT_FALSE(std::filesystem::exists(UploadPath()));
  ASSERT_FALSE(sink->stop());
}

TEST_F(MailChainTest, RelayFailuresAreRecorded) {
  struct Case {
    std::string name;
    std::string rcpt_reply;
    int status;
    std::string state;
  };
  // SMTP replies in the 400s are temporary and those in the 500s permanent: 451 gives exit status
  // 75 and a job that is pending again, 550 gives 69 and a failed job. These are the sysexits
  // values for a temporary failure and an unavailable service.
  const std::vector<Case> cases = {
      {"temporary", "451 4.3.0 try later\r\n", 75, "pending"},
      {"permanent", "550 5.1.1 no such user\r\n", 69, "failed"},
  };
  for (const Case& c : cases) {
    // Both cases use the same operation id, so the earlier removal is deleted first; otherwise the
    // second case would meet the first one's job.
    std::filesystem::remove_all(results_ + "/realm-removals");
    Removal();
    // The script has no DATA step: the only recipient is refused, so the session goes from RCPT
    // straight to QUIT.
    relay::FakeRelay fake({relay::Say("220 relay ready\r\n"),
                           relay::On("EHLO", "250 relay\r\n"),
                           relay::On("MAIL FROM:", "250 ok\r\n"),
                           relay::On("RCPT TO:", c.rcpt_reply),
                           relay::On("QUIT", "221 bye\r\n")});
    UseRelay(fake.address());
    config_.SMTP.TLSMode = "none";
    Pass p = Run();
    EXPECT_EQ(p.status, c.status) << c.name << ": " << p.err;
    EXPECT_TRUE(p.out.empty()) << c.name;
    EXPECT_TRUE(p.err.starts_with("torvex-mail realm removal submit: ")) << c.name << ": " << p.err;
    const RealmRemovalMailJob job = *repoworker::loadMail(store_.mailPath(kOp));
    EXPECT_EQ(job.delivery_state, c.state) << c.name;
    EXPECT_FALSE(job.last_error.empty()) << c.name;
    // Both sides must agree: a failed job has lost its otp, while a pending one keeps it because
    // the retry has to send it.
    EXPECT_EQ(job.otp.empty(), c.state == "failed") << c.name;
    (void)fake.log();
    if (c.state == "pending") {
      // The retry waits out the stale time: the next pass finds no work.
      EXPECT_NE(Run().out.find("no_work"), std::string::npos);
    }
  }
}

TEST_F(MailChainTest, UnrenderableMailFailsPermanently) {
  Removal();
  // The space makes the domain invalid. No relay is started, since rendering fails before anything
  // is submitted, and status 65 is the sysexits value for bad data.
  config_.MessageIDDomain = "bad domain";
  Pass p = Run();
  EXPECT_EQ(p.status, 65);
  EXPECT_EQ(p.err, "torvex-mail realm removal render: invalid mail message_id_domain\n");
  EXPECT_EQ(repoworker::loadMail(store_.mailPath(kOp))->delivery_state, "failed");
}

TEST_F(MailChainTest, UnrenderableUploadMailGoesBackToPending) {
  Upload();
  // The fixture sets an https address; plain http is turned down when the link is rendered.
  config_.PublicShares.BaseURL = "http://share.example/";
  Pass p = Run();
  EXPECT_EQ(p.status, 65);
  EXPECT_EQ(p.err, "torvex-mail upload channel render: upload channel base URL is invalid\n");
  // The exit status is 65 as for the removal above, but this job returns to pending instead of
  // failed, so the invitation is kept.
  EXPECT_EQ(repoworker::decodeUploadChannelMail(base::testing::ReadText(UploadPath()))->state,
            "pending");
}

TEST_F(MailChainTest, BrokenJobStopsTheChain) {
  Upload();
  // Removal() is not called here, so the outbox directory has to be made by hand.
  std::filesystem::create_directories(results_ + "/realm-removals/outbox");
  // An empty object parses as JSON but has none of a job's fields. Removals come first in the
  // chain, so the pass ends at this claim with status 75 although a valid upload is waiting behind
  // it.
  ASSERT_TRUE(base::testing::WriteText(results_ + "/realm-removals/outbox/" + std::string(kOp) + ".json", "{}"));
  Pass p = Run();
  EXPECT_EQ(p.status, 75);
  EXPECT_EQ(p.err, "torvex-mail realm removal claim: realm removal mail record invalid\n");
}

}  // namespace
}  // namespace torvex
