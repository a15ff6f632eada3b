// Submissions and onboarding mail against a real relay (aiosmtpd).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "pkg/onboarding/branding.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/mail.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/smtpsubmit/submit.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex {
namespace {

using smtpsubmit::Config;
using smtpsubmit::Request;
using testing::SinkOptions;
using testing::SmtpSink;

constexpr std::string_view kRelayName = "relay.torvex.test";

// Gives each test an empty directory of its own, while the certificates are made once per suite,
// since that takes three openssl runs. OnboardingMailTest inherits the suite functions, so it
// makes a fresh set for its own suite in the same static members.
class RelayTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    base::Result<std::string> dir = base::MakeTempDir("smtp-pki-");
    ASSERT_TRUE(dir);
    pki_dir_ = *dir;
    base::Result<testing::TestPKI> pki = testing::MakeTestPKI(pki_dir_, std::string(kRelayName));
    ASSERT_TRUE(pki) << pki.error().text();
    pki_ = new testing::TestPKI(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    std::filesystem::remove_all(pki_dir_);
  }
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("smtp-sink-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A relay in `mode`; TLS modes use the test certificate.
  SmtpSink sink(SinkOptions::Mode mode, std::string user = "", std::string mechanisms = "PLAIN,LOGIN") {
    SinkOptions o;
    o.mode = mode;
    // A plain relay leaves cert empty, and Start then passes neither --cert nor --key.
    if (mode != SinkOptions::Mode::kPlain) {
      o.cert = pki_->relay_cert;
      o.key = pki_->relay_key;
    }
    o.user = std::move(user);
    // Must equal the password in Settings, or the login cases fail. Start hands it to the relay
    // only when a user is set.
    o.password = "Corr3ct-Horse";
    o.mechanisms = std::move(mechanisms);
    base::Result<SmtpSink> s = SmtpSink::Start(dir_, o);
    EXPECT_TRUE(s) << s.error().text();
    return *std::move(s);
  }

  static Config Settings(const SmtpSink& relay, std::string mode, std::string user = "") {
    Config c;
    c.Address = relay.address();
    c.TLSMode = std::move(mode);
    // Reads c.TLSMode because mode has just been moved from.
    if (c.TLSMode != "none") {
      c.ServerName = std::string(kRelayName);
      // Starting from an empty pool makes the test CA the one root the client accepts, so a
      // successful handshake shows that the relay's certificate chains to it.
      base::Result<smtpsubmit::CertPool> pool = smtpsubmit::CertPool::Empty();
      EXPECT_TRUE(pool);
      pool->AppendCertsFromPEM(pki_->ca_pem);
      c.RootCAs = *pool;
    }
    c.Username = std::move(user);
    if (!c.Username.empty()) c.Password = "Corr3ct-Horse";
    c.CommandTimeout = std::chrono::seconds(20);
    return c;
  }

  static inline std::string pki_dir_;
  static inline testing::TestPKI* pki_ = nullptr;
  std::string dir_;
};

// A rendered code mail whose code line begins with "." in the plain part,
// so that the relay has to undo the stuffing.
std::string Message() {
  onboarding::MailJob job;
  job.Entry.Schema = onboarding::kMailOutboxSchema;
  job.Entry.MessageID = "c0de0000-0000-4000-8000-0000000000ff";
  job.Entry.DeliveryAddress = "ann@example.net";
  // The leading dot is the point of this value: SMTP sends a line ".K7QX..." as "..K7QX..." and
  // the receiver removes the extra dot.
  job.Entry.OTP = ".K7QX2MNB-4HT9ZR3WPL5VYC8D";
  job.Entry.Template = onboarding::kOTPMailTemplate;
  job.Entry.DeliveryState = onboarding::kDeliverySending;
  job.Entry.CreatedAt = base::Time::FromUnix(1'772'370'000);
  job.ExpiresAt = job.Entry.CreatedAt.add(std::chrono::minutes(30));
  base::Result<std::string> mail = onboarding::RenderMail(
      "torvex@example.org", "mail.example.org", job, onboarding::defaultBranding());
  EXPECT_TRUE(mail) << mail.error().text();
  // Checks that the code really starts a line. If the template moved it, the dot would need no
  // stuffing and the byte comparison would no longer cover that.
  EXPECT_NE(mail->find("\r\n.K7QX"), std::string::npos);
  return mail.value_or("");
}

TEST_F(RelayTest, SubmissionsArriveByteForByte) {
  // mode is the relay's side and tls the client's setting for it; used is the mechanism the relay
  // should report. With both PLAIN and LOGIN offered the client is expected to pick PLAIN, and
  // with LOGIN alone it has to fall back to that.
  struct Case {
    std::string name;
    SinkOptions::Mode mode;
    std::string tls;
    std::string user;
    std::string mechanisms;
    std::string used;
  };
  const Case cases[] = {
      {"plain", SinkOptions::Mode::kPlain, "none", "", "", ""},
      {"starttls, PLAIN offered", SinkOptions::Mode::kStartTLS, "starttls", "mailer", "PLAIN,LOGIN",
       "PLAIN"},
      {"implicit, LOGIN alone", SinkOptions::Mode::kImplicit, "implicit", "mailer", "LOGIN", "LOGIN"},
      {"implicit, no login", SinkOptions::Mode::kImplicit, "implicit", "", "", ""},
  };
  for (const Case& c : cases) {
    // The previous case's relay was destroyed at the end of the loop body, so nothing is writing
    // here now. Without the clean-up its message-1.json could be read as this case's mail.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    SmtpSink relay = sink(c.mode, c.user, c.mechanisms);
    const Request request{"torvex@example.org", "ann@example.net", Message()};
    base::Error err = smtpsubmit::Submit(base::Background(), Settings(relay, c.tls, c.user), request);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    // Read at once and not through WaitFor, so the relay must have stored the message by the time
    // Submit returns.
    base::Result<std::vector<testing::ReceivedMessage>> got = relay.messages();
    ASSERT_TRUE(got && got->size() == 1) << c.name;
    const testing::ReceivedMessage& m = got->front();
    // Compares the whole message, so a changed line ending or a dot left doubled fails here.
    EXPECT_EQ(m.content, request.Message) << c.name;
    EXPECT_EQ(m.mail_from, "torvex@example.org");
    EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"ann@example.net"}));
    // The expected value follows from the case: an empty user means no login, so authenticated
    // must be false.
    EXPECT_EQ(m.authenticated, !c.user.empty()) << c.name;
    EXPECT_EQ(m.mechanism, c.used) << c.name;
  }
}

TEST_F(RelayTest, PermanentFailures) {
  // Each case starts from settings that fit a login as "mailer", and change then breaks one thing.
  // stage is where Submit should report that it stopped.
  struct Case {
    std::string name;
    SinkOptions::Mode mode;
    std::function<void(Config&)> change;
    std::string stage;
  };
  const Case cases[] = {
      {"wrong password", SinkOptions::Mode::kImplicit,
       [](Config& c) { c.Password = "Wr0ng-Battery"; }, "auth"},
      {"unknown CA", SinkOptions::Mode::kImplicit,
       [](Config& c) { c.RootCAs = *smtpsubmit::CertPool::System(); }, "tls"},
      {"name mismatch", SinkOptions::Mode::kStartTLS,
       [](Config& c) { c.ServerName = "other.torvex.test"; }, "tls"},
      {"implicit TLS to a plain relay", SinkOptions::Mode::kPlain, [](Config&) {}, "tls"},
  };
  for (const Case& c : cases) {
    // The directory isn't emptied between cases, as the first test does, because no case here
    // should leave a message in it.
    SmtpSink relay = sink(c.mode, "mailer");
    // Everything but kStartTLS maps to "implicit", kPlain included. That mismatch is the whole of
    // the last case: the client begins a TLS handshake with a relay that speaks plain SMTP, which
    // is why its change does nothing.
    Config config = Settings(relay, c.mode == SinkOptions::Mode::kStartTLS ? "starttls" : "implicit",
                             "mailer");
    c.change(config);
    base::Error err = smtpsubmit::Submit(base::Background(), config,
                                         Request{"torvex@example.org", "ann@example.net", Message()});
    ASSERT_TRUE(err) << c.name;
    // The stage is a field of the typed error, so the test first makes sure that the returned
    // error holds one.
    const smtpsubmit::Error* e = err.as<smtpsubmit::Error>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Stage, c.stage) << c.name << ": " << err.text();
    EXPECT_FALSE(smtpsubmit::IsTemporary(err)) << c.name << ": " << err.text();
    // The error text must reveal neither the user name nor a password. Both passwords are looked
    // for in every case, whichever one was configured.
    for (std::string_view secret : {"mailer", "Wr0ng-Battery", "Corr3ct-Horse"}) {
      EXPECT_EQ(err.text().find(secret), std::string::npos) << c.name << ": " << err.text();
    }
    EXPECT_TRUE(relay.messages()->empty());
  }
}

// The parts of a received message as Python's email package reads them.
struct ParsedMail {
  std::string subject;
  std::string message_id;
  std::vector<std::string> types;  // depth-first content types
  std::string plain;
  std::string html;
  std::string content_id;
  std::string logo_sha256;
  // These names must match the keys of the dictionary that kParse prints, because the test decodes
  // that output in strict mode.
  static auto json_members() {
    using base::json::Member;
    using T = ParsedMail;
    return std::tuple{Member("subject", &T::subject),       Member("message_id", &T::message_id),
                      Member("types", &T::types),           Member("plain", &T::plain),
                      Member("html", &T::html),             Member("content_id", &T::content_id),
                      Member("logo_sha256", &T::logo_sha256)};
  }
};

// Reads a raw message from standard input and prints one JSON object. walk() also visits the
// multipart containers, so types lists them before their children. get_content() undoes the
// transfer encoding, so the text fields hold readable text. The image is reduced to a hash of its
// decoded bytes, which avoids carrying binary data through JSON. If two parts had the same type,
// the later one would win.
constexpr std::string_view kParse = R"(
import email, email.policy, hashlib, json, sys
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
out = {"subject": m["Subject"], "message_id": m["Message-ID"], "types": [],
       "plain": "", "html": "", "content_id": "", "logo_sha256": ""}
for part in m.walk():
    out["types"].append(part.get_content_type())
    if part.get_content_type() == "text/plain":
        out["plain"] = part.get_content()
    elif part.get_content_type() == "text/html":
        out["html"] = part.get_content()
    elif part.get_content_maintype() == "image":
        out["content_id"] = part["Content-ID"]
        out["logo_sha256"] = hashlib.sha256(part.get_payload(decode=True)).hexdigest()
print(json.dumps(out))
)";

// Keeps two directories apart: the onboarding store lives under dir_, the relay's messages under
// mail_dir_. The inherited sink() would put its files in dir_, so the test calls SmtpSink::Start
// itself.
class OnboardingMailTest : public RelayTest {
 public:
  void SetUp() override {
    // Must come first, because MakeStoreRoot needs the dir_ made here.
    RelayTest::SetUp();
    root_ = onboarding::testing::MakeStoreRoot(dir_);
    base::Result<std::string> mail_dir = base::MakeTempDir("smtp-mail-");
    ASSERT_TRUE(mail_dir);
    mail_dir_ = *mail_dir;
  }
  void TearDown() override {
    std::filesystem::remove_all(mail_dir_);
    RelayTest::TearDown();
  }
  onboarding::Files store() {
    // The 30 minutes and 3 attempts are the same values as in the bundle that the test writes by
    // hand.
    onboarding::Options o;
    o.OperationTTL = std::chrono::minutes(30);
    o.OTPAttempts = 3;
    o.ReversePortFirst = 42000;
    o.ReversePortLast = 42009;
    base::Result<onboarding::Files> f =
        onboarding::OpenPrepared(root_, onboarding::Access{onboarding::AreaAll, false}, o);
    EXPECT_TRUE(f) << f.error().text();
    return *std::move(f);
  }
  std::string root_;
  std::string mail_dir_;
};

// Follows two mails from the store to a reader. The invitation comes from CreateInvitationTicket,
// the code from a bundle written straight into the store. Both go through the same loop of claim,
// render, submit and mark, and then the test checks what the relay received, what Python reads
// from it and what the store still holds.
TEST_F(OnboardingMailTest, ClaimRenderSubmitMarkBothKinds) {
  onboarding::Files files = store();
  onboarding::Invitation profile;
  profile.ServerID = "files.example.org";
  profile.ServerAddress = "files.example.org:2222";
  profile.KnownHost = "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample";
  base::Result<onboarding::Ticket> ticket =
      files.CreateInvitationTicket("ann@example.net", std::chrono::hours(24), "", profile);
  ASSERT_TRUE(ticket) << ticket.error().text();

  // A bundle whose code mail waits.
  onboarding::Bundle bundle;
  bundle.Schema = onboarding::kBundleSchema;
  bundle.Operation.Schema = onboarding::kOperationSchema;
  bundle.Operation.OperationID = "0b5f2c4e-8d7a-4b1e-9c3f-000000000001";
  bundle.Operation.ClientID = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d";
  bundle.Operation.OnboardingRequestID = "aaaaaaaa-0000-4000-8000-00000000000a";
  bundle.Operation.AttemptsLeft = 3;
  bundle.Operation.State = std::string(onboarding::kStateAwaitingTunnel);
  // Taken from the system clock, not a fixed date, so that the expiry 30 minutes later lies ahead
  // while the test runs.
  bundle.Operation.CreatedAt = base::Clock::SystemNow();
  bundle.Operation.ExpiresAt = bundle.Operation.CreatedAt.add(std::chrono::minutes(30));
  bundle.Outbox.Schema = onboarding::kMailOutboxSchema;
  bundle.Outbox.MessageID = "c0de0000-0000-4000-8000-000000000001";
  // Ties the mail to the operation in the same bundle; the two IDs must agree.
  bundle.Outbox.OperationID = bundle.Operation.OperationID;
  bundle.Outbox.DeliveryAddress = "bob@example.net";
  bundle.Outbox.OTP = "K7QX2MNB-4HT9ZR3WPL5VYC8D";
  bundle.Outbox.Template = onboarding::kOTPMailTemplate;
  bundle.Outbox.DeliveryState = onboarding::kDeliveryPending;
  bundle.Outbox.CreatedAt = bundle.Operation.CreatedAt;
  // The file is named after OnboardingRequestID, not OperationID. atomicWriteJSON returns an
  // error, so false means it was written.
  ASSERT_FALSE(onboarding::atomicWriteJSON(
      root_ + "/operations/" + bundle.Operation.OnboardingRequestID + ".json", bundle));

  // The defaults give a plain relay without login, which matches Settings(*relay, "none") below.
  SinkOptions o;
  base::Result<SmtpSink> relay = SmtpSink::Start(mail_dir_, o);
  ASSERT_TRUE(relay) << relay.error().text();
  const realmbranding::Branding& branding = onboarding::defaultBranding();
  std::vector<std::string> rendered;
  // Two rounds, one for each waiting mail. The order of the claims decides the order of rendered,
  // and so which received message each entry is compared with.
  for (int i = 0; i < 2; ++i) {
    base::Result<onboarding::MailJob> job = files.ClaimPendingMail(std::chrono::seconds(300));
    ASSERT_TRUE(job) << job.error().text();
    base::Result<std::string> mail =
        onboarding::RenderMail("torvex@example.org", "mail.example.org", *job, branding);
    ASSERT_TRUE(mail) << mail.error().text();
    rendered.push_back(*mail);
    const Request request{"torvex@example.org", job->Entry.DeliveryAddress, *mail};
    ASSERT_FALSE(smtpsubmit::Submit(base::Background(), Settings(*relay, "none"), request));
    // Uses the IDs from the claimed job, so the mark refers to this delivery attempt. It follows a
    // successful Submit, because a mail marked earlier would count as queued even if the relay had
    // refused it.
    ASSERT_FALSE(files.MarkOutboxQueued(job->Entry.MessageID, job->Entry.AttemptID));
  }
  // With both mails marked as queued, a third claim must find nothing, and must say so with
  // ErrNotFound and not some other failure.
  base::Result<onboarding::MailJob> none = files.ClaimPendingMail(std::chrono::seconds(300));
  EXPECT_TRUE(!none && none.error().is(onboarding::ErrNotFound));

  base::Result<std::vector<testing::ReceivedMessage>> got = relay->messages();
  ASSERT_TRUE(got && got->size() == 2);
  // The ticket's invitation goes first, then the bundle's code.
  EXPECT_EQ((*got)[0].rcpt_tos, (std::vector<std::string>{"ann@example.net"}));
  EXPECT_EQ((*got)[1].rcpt_tos, (std::vector<std::string>{"bob@example.net"}));
  // Decoded here because Python hashes the decoded image; a hash of the Base64 text would differ.
  const std::string logo = *base::Base64Decode(branding.logo_base64);
  // Index 0 is the invitation and index 1 the code, in the order the relay received them, here and
  // in ids.
  const std::string subjects[] = {"Torvex activation invitation", "Torvex onboarding code"};
  const std::string ids[] = {ticket->InvitationOutbox.MessageID, bundle.Outbox.MessageID};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*got)[i].content, rendered[i]);
    base::Result<std::string> json = testing::RunPython({"-c", std::string(kParse)}, (*got)[i].content);
    ASSERT_TRUE(json) << json.error().text();
    ParsedMail p;
    ASSERT_FALSE(base::json::Decode(*json, p, base::json::Mode::kStrict)) << *json;
    EXPECT_EQ(p.subject, subjects[i]);
    EXPECT_EQ(p.message_id, "<" + ids[i] + "@mail.example.org>");
    // Depth-first order: the related container holds the alternative pair, plain before HTML, and
    // then the logo.
    EXPECT_EQ(p.types, (std::vector<std::string>{"multipart/related", "multipart/alternative",
                                                 "text/plain", "text/html", "image/png"}));
    // The header has angle brackets around the ID, while the cid: link in the HTML names it
    // without them. The two must otherwise agree for the logo to show.
    EXPECT_EQ(p.content_id, "<torvex-mail-logo>");
    EXPECT_EQ(p.logo_sha256, base::Sha256Hex(logo));
    EXPECT_NE(p.html.find("src=\"cid:torvex-mail-logo\""), std::string::npos);
  }
  // The code and the invitation reached their readers, and left the store.
  base::Result<std::string> json = testing::RunPython({"-c", std::string(kParse)}, (*got)[1].content);
  // Searches the whole JSON text, so a match in either body will do. The code is plain ASCII,
  // which json.dumps leaves unescaped.
  EXPECT_NE(json->find("K7QX2MNB-4HT9ZR3WPL5VYC8D"), std::string::npos);
  // Asks the store again, since ticket is a copy from before the mail was sent and still shows the
  // old state.
  base::Result<std::vector<onboarding::Ticket>> tickets = files.ListTickets();
  ASSERT_TRUE(tickets && tickets->size() == 1);
  EXPECT_EQ(tickets->front().InvitationOutbox.DeliveryState, onboarding::kDeliveryQueued);
  // Once queued, the stored ticket no longer carries the invitation text.
  EXPECT_EQ(tickets->front().InvitationOutbox.Invitation, "");
  // The earlier copy in ticket still has the invitation. It is looked for in the raw message, not
  // in a decoded part, so it must arrive unbroken by line wrapping or transfer encoding.
  EXPECT_NE((*got)[0].content.find(ticket->InvitationOutbox.Invitation), std::string::npos);
}

}  // namespace
}  // namespace torvex
