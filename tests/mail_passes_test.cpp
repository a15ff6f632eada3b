// The public share and upload channel passes and the mail step after a
// control request, against a real relay (aiosmtpd) with jobs written as the
// queueing side writes them, run as the state account that owns the
// outboxes in production.
#include "internal/servertool/mail_passes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/child_testing.hpp"
#include "base/files_testing.hpp"
#include "internal/servertool/mail.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/data_erasure.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "tests/harness/mail_chain_pass.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// The delivery functions are called directly in a process running as the state account, and the
// tests check the relay's messages, the returned error, the text written to the error stream and
// the files left behind. SetUp fills config_ by hand, and StartRelay or RelayDown then sets the
// relay address, so one of them comes before a pass that has mail to send. PutShare and PutUpload
// write as root; SharePass, UploadPass and MailAfterControl hand the trees over before they run.
// Results return from the other process as text, so an error's identity survives only as a flag.
std::string Id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// A pending public share job as the channel side stores it.
std::string ShareJob(int n, std::string_view to, std::string_view extra = "") {
  // `extra` lands in front of the schema member, so a non-empty value has to end with its own
  // comma and may add a newline and indentation. Tests also compare stored files with this exact
  // text to show that a pass left them alone.
  return fmt::format(R"({{
  {}"schema": "torvex.public-share-mail/v2",
  "message_id": "{}",
  "channel_id": "{}",
  "alias": "kasia",
  "slug": "wakacje",
  "delivery_address": "{}",
  "kind": "invitation",
  "invitation": "tok-{}",
  "expires_at": "0001-01-01T00:00:00Z",
  "state": "pending",
  "lease_until": "0001-01-01T00:00:00Z",
  "created_at": "2026-07-01T08:30:00Z"
}}
)", extra, Id(n), Id(900), to, n);
}

// Differs from ShareJob in its kind, the added code and a real expiry. The caller chooses that
// expiry: a 2020 date is already past, a 2999 date is still ahead.
std::string OtpJob(int n, std::string_view to, std::string_view expires) {
  return fmt::format(R"({{
  "schema": "torvex.public-share-mail/v2",
  "message_id": "{}",
  "channel_id": "{}",
  "alias": "kasia",
  "slug": "wakacje",
  "delivery_address": "{}",
  "kind": "otp",
  "invitation": "tok-{}",
  "code": "48151623",
  "expires_at": "{}",
  "state": "pending",
  "lease_until": "0001-01-01T00:00:00Z",
  "created_at": "2026-07-01T08:30:00Z"
}}
)", Id(n), Id(900), to, n, expires);
}

// An upload job has neither a kind nor an expiry. Its invitation starts with up- instead of tok-,
// so the two sorts of mail can be told apart.
std::string UploadJob(int n, std::string_view to) {
  return fmt::format(R"({{
  "schema": "torvex.upload-channel-mail/v1",
  "message_id": "{}",
  "channel_id": "{}",
  "alias": "kasia",
  "slug": "skany",
  "delivery_address": "{}",
  "invitation": "up-{}",
  "state": "pending",
  "lease_until": "0001-01-01T00:00:00Z",
  "created_at": "2026-07-01T08:30:00Z"
}}
)", Id(n), Id(901), to, n);
}

class MailPassesTest : public onboarding::testing::StoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the state account";
    base::Result<e2e::StateAccount> account = e2e::EnsureStateAccounts();
    if (!account) GTEST_SKIP() << account.error().text();
    account_ = *account;
    // The account is checked first, so a skipped test does not set up the base fixture. tmp_,
    // root_ and options_ are inherited and are read only after this call.
    StoreTest::SetUp();
    results_ = tmp_ + "/results";
    std::filesystem::create_directories(results_);
    config_.SMTPFrom = "torvex@mail.example";
    config_.MessageIDDomain = "mail.example";
    config_.Repositories.ResultsRoot = results_;
    config_.PublicShares.Enabled = true;
    config_.PublicShares.BaseURL = "https://share.example/";
    config_.SMTP.TLSMode = "none";
    config_.SMTP.CommandTimeout = std::chrono::seconds(20);
    config_.Root = root_;
    config_.Onboarding = options_;
    std::filesystem::create_directories(Outbox());
    std::filesystem::create_directories(UploadOutbox());
  }

  void TearDown() override {
    // sink_ is empty in tests that never start a relay. The sink's directory lies below tmp_, so
    // it is stopped before the base fixture is torn down.
    if (sink_) (void)sink_->stop();
    StoreTest::TearDown();
  }

  void StartRelay(testing::SinkOptions options = {}) {
    std::filesystem::create_directories(tmp_ + "/sink");
    base::Result<testing::SmtpSink> sink = testing::SmtpSink::Start(tmp_ + "/sink", options);
    ASSERT_TRUE(sink) << sink.error().text();
    sink_.emplace(std::move(*sink));
    // The address is known only once the sink runs, so config_ receives it last. A pass started
    // earlier would not have it.
    config_.SMTP.Address = sink_->address();
  }
  // A loopback port nobody listens on.
  void RelayDown() { config_.SMTP.Address = "127.0.0.1:1"; }

  // Needs StartRelay first, because sink_ is dereferenced without a check.
  std::vector<testing::ReceivedMessage> Received() {
    base::Result<std::vector<testing::ReceivedMessage>> got = sink_->messages();
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<testing::ReceivedMessage>{};
  }
  std::vector<std::string> Recipients() {
    std::vector<std::string> to;
    // A message without recipients becomes an empty entry, so the list keeps one element for each
    // message.
    for (const auto& m : Received()) to.push_back(m.rcpt_tos.empty() ? "" : m.rcpt_tos[0]);
    return to;
  }

  std::string Outbox() const { return results_ + "/public-shares/outbox"; }
  std::string UploadOutbox() const { return results_ + "/public-shares/upload-outbox"; }
  std::string ShareFile(int n) const { return Outbox() + "/" + Id(n) + ".json"; }
  std::string UploadFile(int n) const { return UploadOutbox() + "/" + Id(n) + ".json"; }
  // The text is stored as given, which lets InvalidJobWaitsAndIsNamedAfterTheRest store a job with
  // a schema version the pass does not accept.
  void PutShare(int n, const std::string& text) { ASSERT_TRUE(WriteText(ShareFile(n), text)); }
  void PutUpload(int n, const std::string& text) { ASSERT_TRUE(WriteText(UploadFile(n), text)); }

  repoworker::PublicShareMailJob Share(int n) const {
    repoworker::PublicShareOutbox o;
    o.Root = Outbox();
    // The load result is dereferenced unchecked, so the file must exist and hold a valid job.
    // UploadState has the same precondition.
    return *o.load(ShareFile(n));
  }
  std::string UploadState(int n) const {
    return repoworker::decodeUploadChannelMail(ReadText(UploadFile(n)))->state;
  }

  struct Pass {
    // `error` is what the pass returned and `err` is what it wrote about single jobs. They are
    // independent: two refused recipients give two lines in `err` and no error.
    base::Error error;
    std::string err;
    // Whether the error is ErrPublicShareMailJobInvalid (the pass ran in
    // another process: only its text came back).
    bool job_invalid = false;
  };
  using PassFunction = base::Error (*)(std::ostream&, const serverconfig::Config&);
  Pass SharePass() { return AsState(servertool::deliverPendingPublicShareMail); }
  Pass UploadPass() { return AsState(servertool::deliverPendingUploadChannelMail); }

  // The store and outboxes the test wrote as root go to the state account.
  void GiveBack() {
    // Repeated before each run, because jobs put since the previous one belong to root again. No
    // pass is running at that moment, so the trees hold still while they are walked.
    for (const std::string& tree : {root_, results_}) e2e::ChownTree(tree, account_);
  }
  // `pass` as the mail program runs it: as the state account.
  Pass AsState(PassFunction pass) {
    GiveBack();
    base::Result<std::string> packed = e2e::InStateAccount([&] {
      std::ostringstream err;
      const base::Error e = pass(err, config_);
      // The first text only marks that there was an error, so an error with an empty text still
      // differs from success. A clean pass that wrote nothing packs four empty strings.
      return base::testing::PackTexts({e ? "error" : "", e.text(), err.str(),
                                       e.is(repoworker::ErrPublicShareMailJobInvalid) ? "1" : ""});
    });
    EXPECT_TRUE(packed) << packed.error().text();
    const std::vector<std::string> texts =
        packed ? base::testing::UnpackTexts(*packed) : std::vector<std::string>{};
    EXPECT_EQ(texts.size(), 4u);
    // Without four texts the result is an error of its own, so a lost answer cannot look like a
    // successful pass.
    if (texts.size() != 4) return {base::Error::New("no answer from the pass"), "", false};
    // The error is built anew from its text and no longer matches the original by is(). That
    // comparison was made in the other process and arrives as the fourth text.
    return {texts[0].empty() ? base::Error() : base::Error::New(texts[1]), texts[2],
            !texts[3].empty()};
  }
  // The mail step after a control request, as the state account; its
  // error text ("" on success).
  std::string MailAfterControl(int err_fd) {
    GiveBack();
    // The step gets a descriptor instead of a stream. It refers to the file the test opened, so
    // the test can read the output by path afterwards.
    base::Result<std::string> text = e2e::InStateAccount(
        [&] { return servertool::deliverMailAfterControl(err_fd, config_).text(); });
    EXPECT_TRUE(text) << text.error().text();
    // The fallback text is not empty, because an empty string means success to the callers.
    return text ? *text : "no answer from the mail step";
  }

  e2e::StateAccount account_;
  std::string results_;
  serverconfig::Config config_;
  std::optional<testing::SmtpSink> sink_;
};

TEST_F(MailPassesTest, NothingToDo) {
  // A missing outbox directory counts as having no work and is not an error.
  std::filesystem::remove_all(Outbox());
  EXPECT_FALSE(SharePass().error);
  std::filesystem::remove_all(UploadOutbox());
  EXPECT_FALSE(UploadPass().error);
  config_.PublicShares.Enabled = false;
  std::filesystem::create_directories(Outbox());
  PutShare(1, ShareJob(1, "a@example.net"));
  // With the relay down, an attempt to send this job would return a connect error, so the missing
  // error shows that the disabled pass did not try.
  RelayDown();
  EXPECT_FALSE(SharePass().error);  // disabled: not even looked at
}

// One recipient's refusal sets that job aside; the jobs behind it still go.
TEST_F(MailPassesTest, RefusalsOfOneMailDoNotHoldBackTheRest) {
  testing::SinkOptions options;
  // Each pair is a recipient and the reply the relay gives for it. In SMTP a 5xx reply is
  // permanent and a 4xx reply is temporary, and the job states checked below depend on that
  // difference.
  options.refuse = {{"gone@example.net", "550 5.1.1 no such user"},
                    {"full@example.net", "452 4.2.2 mailbox full"}};
  StartRelay(options);
  // The added member ends with a comma, a newline and two spaces, so the schema member after it
  // keeps its usual layout.
  PutShare(1, ShareJob(1, "gone@example.net", R"("resend_operation_id": ")" + Id(50) + "\",\n  "));
  PutShare(2, ShareJob(2, "full@example.net"));
  PutShare(3, ShareJob(3, "ok@example.net"));
  Pass p = SharePass();
  EXPECT_FALSE(p.error) << p.error.text();
  EXPECT_EQ(Recipients(), std::vector<std::string>{"ok@example.net"});
  // The lines follow the order of the job ids, and the delivered third job adds none.
  EXPECT_EQ(p.err, "public share mail " + Id(1) +
                       ": SMTP rcpt_to: server returned 550: 5.1.1 no such user\n"
                       "public share mail " + Id(2) +
                       ": SMTP rcpt_to: server returned 452: 4.2.2 mailbox full\n")
      << p.err;
  // Refused for good: gone without a receipt; refused for now: waiting.
  EXPECT_FALSE(std::filesystem::exists(ShareFile(1)));
  EXPECT_FALSE(std::filesystem::exists(Outbox() + "/sent/" + Id(1) + ".json"));
  EXPECT_EQ(Share(2).state, "pending");
  // An empty attempt_id together with the pending state shows that the job is not left claimed
  // after the temporary refusal.
  EXPECT_TRUE(Share(2).attempt_id.empty());
  EXPECT_FALSE(std::filesystem::exists(ShareFile(3)));

  PutUpload(1, UploadJob(1, "gone@example.net"));
  PutUpload(2, UploadJob(2, "full@example.net"));
  PutUpload(3, UploadJob(3, "ok@example.net"));
  p = UploadPass();
  EXPECT_FALSE(p.error) << p.error.text();
  // The upload side treats a permanent refusal differently: the file stays with the state
  // "failed", while the share job's file was removed.
  EXPECT_EQ(UploadState(1), "failed");
  EXPECT_EQ(UploadState(2), "pending");
  EXPECT_FALSE(std::filesystem::exists(UploadFile(3)));
  EXPECT_EQ(Recipients().size(), 2u);
}

// A relay that cannot be reached refuses every mail alike: the job goes
// back and the pass ends, nothing is failed or dropped.
TEST_F(MailPassesTest, RelayFailureEndsThePass) {
  RelayDown();
  PutShare(1, ShareJob(1, "a@example.net"));
  PutShare(2, ShareJob(2, "b@example.net"));
  PutUpload(1, UploadJob(1, "a@example.net"));
  PutUpload(2, UploadJob(2, "b@example.net"));
  Pass share = SharePass();
  ASSERT_TRUE(share.error);
  EXPECT_TRUE(share.error.text().starts_with("SMTP connect: ")) << share.error.text();
  // Only job 1 is named, because the pass stopped before it reached job 2.
  EXPECT_EQ(share.err, "public share mail " + Id(1) + ": " + share.error.text() + "\n");
  EXPECT_EQ(Share(1).state, "pending");
  // Equal bytes show that job 2 was not rewritten at all. Comparing its state alone would miss a
  // claim that was taken and given back.
  EXPECT_EQ(ReadText(ShareFile(2)), ShareJob(2, "b@example.net"));
  Pass upload = UploadPass();
  ASSERT_TRUE(upload.error);
  EXPECT_EQ(UploadState(1), "pending");
  EXPECT_EQ(ReadText(UploadFile(2)), UploadJob(2, "b@example.net"));
  // A setting that breaks every mail is no refusal of the job either.
  config_.PublicShares.BaseURL = "http://share.example/";
  // The relay is still down, yet the error is about the URL, so the URL is checked before a
  // connection is made. The scheme is the part that changed, from https to http.
  EXPECT_EQ(UploadPass().error.text(), "upload channel base URL is invalid");
  EXPECT_EQ(UploadState(1), "pending");
}

TEST_F(MailPassesTest, ExpiredCodeIsDroppedUnsent) {
  StartRelay();
  PutShare(1, OtpJob(1, "a@example.net", "2020-01-01T00:00:00Z"));
  PutShare(2, OtpJob(2, "b@example.net", "2999-01-01T00:00:00Z"));
  EXPECT_FALSE(SharePass().error);
  EXPECT_EQ(Recipients(), std::vector<std::string>{"b@example.net"});
  EXPECT_FALSE(std::filesystem::exists(ShareFile(1)));
  // The second code was delivered and the first was dropped, and neither left a receipt: the sent
  // directory does not even exist.
  EXPECT_FALSE(std::filesystem::exists(Outbox() + "/sent"));
}

TEST_F(MailPassesTest, InvalidJobWaitsAndIsNamedAfterTheRest) {
  StartRelay();
  PutShare(1, ShareJob(1, "a@example.net"));
  const std::string newer = R"({"schema": "torvex.public-share-mail/v3"})";
  // The unknown schema version sits between two valid jobs, so the delivery of job 3 shows that
  // the pass went on past it.
  PutShare(2, newer);
  PutShare(3, ShareJob(3, "c@example.net"));
  Pass p = SharePass();
  EXPECT_EQ(p.error.text(), "stored public share mail job is invalid: " + Id(2) + ".json");
  EXPECT_TRUE(p.job_invalid);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"a@example.net", "c@example.net"}));
  EXPECT_EQ(ReadText(ShareFile(2)), newer);
}

TEST_F(MailPassesTest, BatchLimit) {
  StartRelay();
  // The first pass sends 128 of the 130 jobs and reports the limit; the second sends the remaining
  // two without an error. The upload pass later adds 128, which makes 258.
  for (int n = 1; n <= 130; ++n) PutShare(n, ShareJob(n, "r" + std::to_string(n) + "@example.net"));
  EXPECT_EQ(SharePass().error.text(), "public share mail batch exceeds 128 messages");
  EXPECT_EQ(Received().size(), 128u);
  EXPECT_FALSE(SharePass().error);
  EXPECT_EQ(Received().size(), 130u);
  // Exactly 128 with nothing left is no error.
  for (int n = 1; n <= 128; ++n) PutUpload(n, UploadJob(n, "u" + std::to_string(n) + "@example.net"));
  EXPECT_FALSE(UploadPass().error);
  EXPECT_EQ(Received().size(), 258u);
}

// The mails as the relay took them, byte for byte, and as a mail reader
// parses them.
TEST_F(MailPassesTest, MailsMatchTheirGoldenFiles) {
  StartRelay();
  ::setenv("TZ", "Europe/Warsaw", 1);
  ::tzset();
  // The path of the base URL is replaced by alias and slug, while its query is kept. For job 1,
  // z=1&a=b%20c becomes a=b+c&invite=tok-1&z=1: the names are sorted, the invitation is added and
  // the space is written as a plus sign.
  config_.PublicShares.BaseURL = "https://share.example/ignored/path?z=1&a=b%20c";
  PutShare(1, ShareJob(1, "a@example.net",
                       R"("invitation_message": "Cześć Ania,\nzdjęcia z wakacji.",)" "\n  "));
  // The process that runs the pass inherits the Warsaw time zone set above. There this expiry
  // would read 11:15:30 in local time, an hour later than the UTC value in the job.
  PutShare(2, OtpJob(2, "b@example.net", "2999-01-01T10:15:30Z"));
  EXPECT_FALSE(SharePass().error);
  ::unsetenv("TZ");
  ::tzset();
  const std::vector<testing::ReceivedMessage> got = Received();
  // A fatal check, because both elements are indexed below. The golden names stand in the order of
  // the job ids.
  ASSERT_EQ(got.size(), 2u);
  const std::vector<std::string> golden = {"public_share_invitation.eml", "public_share_otp.eml"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].content, ReadText(std::string(TORVEX_GOLDEN_DIR) + "/" + golden[i])) << golden[i];
  }
  // Python's parser undoes the header and body encodings, so the Polish text can be compared as a
  // reader would see it.
  base::Result<std::string> parsed = testing::RunPython(
      {"-c",
       "import email, email.policy, sys\n"
       "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
       "print(m['Subject'], m['To'], m.get_content_type(), sep='|')\n"
       "print(m.get_content(), end='')\n"},
      got[0].content);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed,
            "Torvex - pliki do pobrania|a@example.net|text/plain\n"
            "Wiadomość od nadawcy:\nCześć Ania,\nzdjęcia z wakacji.\n\n"
            "Pliki udostępnione w Torvex są dostępne pod adresem:\n\n"
            "https://share.example/kasia/wakacje?a=b+c&invite=tok-1&z=1\n\n"
            "Na stronie poproś o jednorazowy kod dostępu.\n");
}

TEST_F(MailPassesTest, MailAfterControlRunsTheChainThenOnePublicPass) {
  StartRelay();
  PutShare(1, ShareJob(1, "a@example.net"));
  PutShare(2, ShareJob(2, "b@example.net"));
  PutUpload(1, UploadJob(1, "u@example.net"));
  const std::string err_path = tmp_ + "/step-err";
  // Both calls of the step write to this one open file.
  base::Fd err = *base::OpenFile(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(MailAfterControl(err.get()), "");
  // The chain's one job (the upload invitation, last outbox), then the pass.
  EXPECT_EQ(Recipients(),
            (std::vector<std::string>{"u@example.net", "a@example.net", "b@example.net"}));
  EXPECT_EQ(ReadText(err_path), "");

  // A chain that cannot claim its outbox exits 75; the public outbox waits.
  PutShare(3, ShareJob(3, "c@example.net"));
  std::filesystem::create_directories(results_ + "/realm-removals/outbox");
  // This job is an empty JSON object without any of a job's fields.
  ASSERT_TRUE(WriteText(results_ + "/realm-removals/outbox/" + Id(7) + ".json", "{}"));
  EXPECT_EQ(MailAfterControl(err.get()), "mail delivery exited with status 75");
  // Unchanged bytes show that the public pass was not started after the chain had failed. The
  // count stays at three: one upload invitation and two shares.
  EXPECT_EQ(ReadText(ShareFile(3)), ShareJob(3, "c@example.net"));
  EXPECT_EQ(Received().size(), 3u);
}

// A removal that asked for erasure, through to the notice: the chain sends
// it once and the request keeps no address afterwards.
TEST_F(MailPassesTest, DataErasureNoticeThroughTheChain) {
  StartRelay();
  repoworker::DataErasureStore store;
  store.Root = results_ + "/data-erasure";
  repoworker::RealmRemovalRecord removal;
  removal.operation_id = Id(70);
  removal.realm_id = Id(71);
  removal.request.erasure_requested = true;
  removal.request.notification_email = "owner@example.net";
  removal.confirmed_at = base::Clock::SystemNow();
  // The request is accepted, marked as deleted and completed in that order, so that a completion
  // notice is due. These calls run as root, and the chain helper hands the files over afterwards.
  ASSERT_TRUE(store.Accept(removal, 30));
  ASSERT_TRUE(store.MarkActiveDataDeleted(Id(70)));
  base::Result<repoworker::DataErasureRecord> done = store.Complete(Id(70), false);
  ASSERT_TRUE(done) << done.error().text();

  // The chain as torvex-mail send runs it: as the state account.
  const auto chain = [&] {
    GiveBack();
    const e2e::ChainPass pass = e2e::ChainAsState(root_, options_, config_);
    EXPECT_EQ(pass.status, 0) << pass.err;
    return pass.out;
  };
  // The output is compared whole, so the first run reports exactly one job. Its message id is
  // derived from the operation id.
  EXPECT_EQ(chain(), "{\"kind\":\"data_erasure_completion\",\"message_id\":\"" +
                         repoworker::dataErasureMailID(Id(70)) +
                         "\",\"schema\":\"torvex.mail-result/v1\",\"status\":\"queued\"}\n");
  // The second run finds nothing to do. Together with the single message counted below, this shows
  // that the notice is not sent again.
  EXPECT_NE(chain().find("no_work"), std::string::npos);
  const std::vector<testing::ReceivedMessage> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"owner@example.net"});
  // The content is kept as it came over SMTP, so the line ends with a carriage return and a
  // newline.
  EXPECT_NE(got[0].content.find("The data-erasure request has been completed.\r\n"), std::string::npos);
  EXPECT_EQ(store.load(Id(70))->notification_email, "");
  // The address has to be gone from both places that could hold it, the request record and the
  // outbox file.
  EXPECT_EQ(ReadText(store.Root + "/outbox/" + Id(70) + ".json").find("owner@"), std::string::npos);
}

}  // namespace
}  // namespace torvex
