/*
 * Runs Submit against a scripted relay on loopback and compares the returned error, and often the
 * lines the relay received, with what the case expects. Dialogue() gives the script of a good
 * plain run; cases replace one reply, end the script there or put a login before MAIL FROM.
 * PlainTo() and Settings() build the client settings that fit a plain or a TLS relay. The relay's
 * log() blocks until the client has gone, so it is read after Submit has returned. The TLS tests
 * share one test CA and relay certificate, made once for the suite.
 */
#include "pkg/smtpsubmit/submit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/encoding.hpp"
#include "pkg/smtpsubmit/fake_relay.hpp"
#include "tests/smtp_harness.hpp"

namespace torvex::smtpsubmit {
namespace {

using testing::Close;
using testing::Data;
using testing::FakeRelay;
using testing::On;
using testing::RelayStep;
using testing::Say;
using testing::Silent;
using testing::TLS;

// Ends with CR LF, so on the wire only the line ".\r\n" is added after it.
constexpr std::string_view kMessage = "Subject: hi\r\n\r\nhello\r\n";

// The whole dialogue of a plain submission; with `stage` set, that step is
// answered with `reply` and the script ends there.
std::vector<RelayStep> Dialogue(std::string_view stage = "", std::string reply = "",
                                std::vector<RelayStep> before_mail = {}, bool stop = true) {
  // The order is relied on by index: tests change the EHLO reply as element 1 and the RCPT TO
  // reply as element 3, so a step added ahead of those would break them.
  std::vector<std::pair<std::string, RelayStep>> all = {
      {"greeting", Say("220 relay ESMTP\r\n")},
      {"ehlo", On("EHLO ", "250-relay\r\n250 8BITMIME\r\n")},
      {"mail_from", On("MAIL FROM:<", "250 ok\r\n")},
      {"rcpt_to", On("RCPT TO:<", "250 ok\r\n")},
      {"data", On("DATA", "354 go ahead\r\n")},
      {"data_result", Data("250 queued\r\n")},
      {"quit", On("QUIT", "221 bye\r\n")},
  };
  std::vector<RelayStep> out;
  for (auto& [name, step] : all) {
    // Inserted ahead of MAIL FROM even when that is the step being replaced, which is where a
    // login belongs: after EHLO, before the envelope.
    if (name == "mail_from") out.insert(out.end(), before_mail.begin(), before_mail.end());
    if (name == stage) {
      // Only the reply changes. The step still reads and checks its line, and "data_result" still
      // takes in the whole message before it answers.
      step.reply = reply;
      out.push_back(step);
      // With `stop` false the rest of the dialogue follows, which a reply that the client accepts
      // needs in order to finish.
      if (stop) return out;
      continue;
    }
    out.push_back(step);
  }
  return out;
}

// Mode "none" is accepted here because the relay listens on loopback; ConfigRefusalIsPermanent
// shows the same mode refused for another host.
Config PlainTo(const FakeRelay& relay) {
  Config c;
  c.Address = relay.address();
  c.TLSMode = "none";
  c.CommandTimeout = std::chrono::seconds(20);
  return c;
}

Request Mail(std::string message = std::string(kMessage)) {
  return Request{"torvex@example.org", "user@example.net", std::move(message)};
}

// Falls back to a static placeholder, so a success or a foreign error fails the comparison in the
// test instead of dereferencing null. The reference may point into `err`, which has to outlive it.
const Error& Details(const base::Error& err) {
  static const Error none{"(not an smtpsubmit error)", 0, false, {}};
  const Error* e = err.as<Error>();
  return e != nullptr ? *e : none;
}

TEST(SubmitTest, PlainDialogueSendsTheEnvelopeAndQuits) {
  FakeRelay relay(Dialogue());
  Config config = PlainTo(relay);
  config.ClientName = "mx.torvex.test";
  // An empty error means success, hence the negated assertion here and in the tests below.
  ASSERT_FALSE(Submit(base::Background(), config, Mail()));
  const std::vector<std::string> want = {"EHLO mx.torvex.test", "MAIL FROM:<torvex@example.org>",
                                         "RCPT TO:<user@example.net>", "DATA", "QUIT"};
  const std::vector<std::string> log = relay.log();
  // Fatal on purpose: the indexing below needs five entries. The message lines do not count, as
  // the relay keeps them in data() and not in the log.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], want[0]);
  EXPECT_EQ(log[1], want[1]);
  EXPECT_EQ(log[2], want[2]);
  EXPECT_EQ(log[3], want[3]);
  EXPECT_EQ(log[4], want[4]);
  EXPECT_EQ(relay.data(), "Subject: hi\r\n\r\nhello\r\n.\r\n");
  EXPECT_EQ(relay.failure(), "");
}

TEST(SubmitTest, DefaultClientNameAndRcpt251) {
  // The script has to be complete when the relay is constructed, so the lambda edits element 3,
  // the RCPT TO step, beforehand. A 251 there must count as accepted, like 250.
  FakeRelay full([] {
    std::vector<RelayStep> s = Dialogue();
    s[3].reply = "251 user not local; will forward\r\n";
    return s;
  }());
  ASSERT_FALSE(Submit(base::Background(), PlainTo(full), Mail()));
  // PlainTo() leaves ClientName empty, so this is the name filled in by the defaults.
  EXPECT_EQ(full.log().front(), "EHLO localhost");
}

TEST(SubmitTest, RepliesAtEveryStageClassified) {
  struct Case {
    std::string stage;
    std::string reply;
    int code;
    bool temporary;
  };
  // Each stage gets one 4xx reply, which must come out temporary, and one 5xx, which must come out
  // permanent. The 399 belongs to neither class and is not the expected 220, so it is refused and
  // counts as permanent.
  const Case cases[] = {
      {"greeting", "421 busy\r\n", 421, true},
      {"greeting", "554 go away\r\n", 554, false},
      {"ehlo", "451 later\r\n", 451, true},
      {"ehlo", "500 what\r\n", 500, false},
      {"mail_from", "451 greylisted\r\n", 451, true},
      {"mail_from", "553 sender refused\r\n", 553, false},
      {"rcpt_to", "450 mailbox busy\r\n", 450, true},
      {"rcpt_to", "550 no such user\r\n", 550, false},
      {"data", "451 local error\r\n", 451, true},
      {"data", "554 no data\r\n", 554, false},
      {"data_result", "452 out of storage\r\n", 452, true},
      {"data_result", "552 too big\r\n", 552, false},
      {"greeting", "399 odd\r\n", 399, false},
  };
  for (const Case& c : cases) {
    // The script ends with the refused step, so a client that carried on would find no further
    // answers.
    FakeRelay relay(Dialogue(c.stage, c.reply));
    base::Error err = Submit(base::Background(), PlainTo(relay), Mail());
    // `e` may refer to storage inside `err`, which is why the error is kept in a named variable
    // for the whole round.
    const Error& e = Details(err);
    EXPECT_EQ(e.Stage, c.stage) << c.reply << err.text();
    EXPECT_EQ(e.Code, c.code) << c.reply;
    EXPECT_EQ(e.Temporary, c.temporary) << c.reply;
    EXPECT_EQ(IsTemporary(err), c.temporary) << c.reply;
    // The relay's text is the cause; the text names stage and code.
    const std::string reply_text = c.reply.substr(4, c.reply.size() - 6);
    // For "421 busy\r\n", ten bytes long, the cut drops the four bytes of "421 " and the two of CR
    // LF and leaves "busy", so the full text is "SMTP greeting: server returned 421: busy".
    EXPECT_EQ(err.text(),
              "SMTP " + c.stage + ": server returned " + std::to_string(c.code) + ": " + reply_text);
    // Nothing after the refused step except the goodbye-less close.
    const std::vector<std::string> log = relay.log();
    // The log is empty when the greeting itself is refused, because the client has not sent a line
    // by then; back() must not be called in that case.
    EXPECT_TRUE(log.empty() || log.back().find("QUIT") == std::string::npos) << c.reply;
  }
}

// Both lines lose their code and separator, and the remaining texts are joined by " / " in the
// order received.
TEST(SubmitTest, MultilineReplyTextsJoined) {
  FakeRelay relay(Dialogue("rcpt_to", "550-no such user\r\n550 see the manual\r\n"));
  base::Error err = Submit(base::Background(), PlainTo(relay), Mail());
  EXPECT_EQ(err.text(), "SMTP rcpt_to: server returned 550: no such user / see the manual");
}

// Replies that break the reply syntax, and the limits of a reply.
TEST(SubmitTest, ReplySyntaxAndLimits) {
  // One opening line, 62 numbered ones and "250 LAST" make 64. The blank after the last code ends
  // the reply, while the hyphen in the others announces another line.
  std::string ehlo64 = "250-relay\r\n";
  for (int i = 0; i < 62; ++i) ehlo64 += "250-X" + std::to_string(i) + "\r\n";
  ehlo64 += "250 LAST\r\n";
  const std::string ehlo65 = "250-extra\r\n" + ehlo64;
  // 8192 bytes with CR LF: "220 " + text + CR LF.
  const std::string long_ok = "220 " + std::string(8192 - 6, 'x') + "\r\n";
  // 4 bytes of "220 ", 8187 of text and 2 of CR LF make 8193, one more than the longest line
  // allowed; the limit therefore includes the line end.
  const std::string too_long = "220 " + std::string(8192 - 5, 'x') + "\r\n";
  struct Case {
    std::string name;
    std::string stage;
    std::string reply;
    std::string want;  // empty: accepted
  };
  // The limits come in pairs, the largest accepted value beside the first refused one. The other
  // rows each break one rule of the syntax: the CR LF ending, the shortest line, three digits for
  // the code, a blank or hyphen after it, and the same code on all lines.
  const Case cases[] = {
      {"64-line EHLO", "ehlo", ehlo64, ""},
      {"65-line EHLO", "ehlo", ehlo65, "SMTP ehlo: too many SMTP response lines"},
      {"8192-byte line", "greeting", long_ok, ""},
      {"8193-byte line", "greeting", too_long, "SMTP greeting: oversized SMTP response line"},
      {"LF only", "greeting", "220 relay\n", "SMTP greeting: malformed or oversized SMTP response"},
      {"short line", "greeting", "220\r\n", "SMTP greeting: malformed or oversized SMTP response"},
      {"letters for code", "greeting", "22x relay\r\n", "SMTP greeting: malformed SMTP response code"},
      {"bad separator", "greeting", "220_relay\r\n", "SMTP greeting: malformed SMTP response code"},
      {"signed code", "greeting", "+20 relay\r\n", "SMTP greeting: malformed SMTP response code"},
      {"differing codes", "ehlo", "250-relay\r\n251 AUTH\r\n",
       "SMTP ehlo: inconsistent multiline SMTP response"},
  };
  for (const Case& c : cases) {
    // An accepted reply needs the remaining steps so that Submit can finish; a refused one ends
    // the script at its stage.
    FakeRelay relay(Dialogue(c.stage, c.reply, {}, !c.want.empty()));
    base::Error err = Submit(base::Background(), PlainTo(relay), Mail());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text() << " relay: " << relay.failure();
      continue;
    }
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(Details(err).Stage, c.stage) << c.name;
    // A reply that breaks the syntax yields no code, even where digits could be read, as in the
    // 250 and 251 of the last row. The failure is permanent.
    EXPECT_EQ(Details(err).Code, 0) << c.name;
    EXPECT_FALSE(IsTemporary(err)) << c.name;
  }
}

TEST(SubmitTest, NetworkFailuresAreTemporary) {
  {
    // The relay reads the EHLO line and closes without an answer, so the client loses the
    // connection while it waits for the reply.
    FakeRelay relay({Say("220 relay\r\n"), Close("EHLO ")});
    base::Error err = Submit(base::Background(), PlainTo(relay), Mail());
    EXPECT_EQ(Details(err).Stage, "ehlo") << err.text();
    EXPECT_TRUE(IsTemporary(err)) << err.text();
  }
  {
    // A silent relay: the greeting never comes.
    FakeRelay relay({Silent()});
    Config config = PlainTo(relay);
    // Short, because the test has to sit through the whole time-out.
    config.CommandTimeout = std::chrono::milliseconds(100);
    base::Error err = Submit(base::Background(), config, Mail());
    EXPECT_EQ(Details(err).Stage, "greeting") << err.text();
    EXPECT_TRUE(IsTemporary(err));
    EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
  }
  {
    // Nobody listens on a port just released.
    std::string address = std::make_unique<FakeRelay>(std::vector<RelayStep>{})->address();
    // The temporary relay is destroyed at the end of the statement above; only its address,
    // returned by value, is left to dial.
    Config config;
    config.Address = address;
    config.TLSMode = "none";
    base::Error err = Submit(base::Background(), config, Mail());
    EXPECT_EQ(Details(err).Stage, "connect") << err.text();
    EXPECT_TRUE(IsTemporary(err));
  }
}

TEST(SubmitTest, CancelledContextEndsTheCall) {
  FakeRelay relay({Say("220 relay\r\n"), Silent("EHLO ")});
  Config config = PlainTo(relay);
  // An hour rules the time-out out as the reason for the return: only the cancellation can end the
  // wait within the test.
  config.CommandTimeout = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waiting for one line means EHLO has arrived, so the cancellation hits a client that is waiting
  // for the reply, not one still connecting. That is what makes the stage below predictable.
  std::thread canceller([&relay, cancel = cancel] {
    relay.wait_for_lines(1);
    cancel();
  });
  base::Error err = Submit(ctx, config, Mail());
  // Joined before the checks: the thread uses `relay` by reference, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  EXPECT_EQ(Details(err).Stage, "ehlo") << err.text();
  EXPECT_TRUE(IsTemporary(err));
  // The cancellation must stay recognisable as the cause beneath the stage error, while the
  // failure still counts as temporary.
  EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
}

TEST(SubmitTest, MessageIsDotStuffedAndTerminated) {
  struct Case {
    std::string message;
    std::string sent;
  };
  // A dot is doubled only at the start of a line, which includes the first byte of the message. A
  // missing final CR LF is added before the "." line, and one already there is not repeated. In
  // the last row the dot sits at byte 40,002 of 60,003, so the start of a line has to be
  // recognised far into a large message as well.
  const Case cases[] = {
      {"a\r\n.b\r\n..c\r\n", "a\r\n..b\r\n...c\r\n.\r\n"},
      {".\r\nend", "..\r\nend\r\n.\r\n"},
      {"no final line end", "no final line end\r\n.\r\n"},
      {"x\r\n\r\n", "x\r\n\r\n.\r\n"},
      {"\r\n", "\r\n.\r\n"},
      {std::string(40000, 'y') + "\r\n." + std::string(20000, 'z'),
       std::string(40000, 'y') + "\r\n.." + std::string(20000, 'z') + "\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    FakeRelay relay(Dialogue());
    ASSERT_FALSE(Submit(base::Background(), PlainTo(relay), Mail(c.message)));
    EXPECT_EQ(relay.data(), c.sent) << c.message.substr(0, 40);
  }
}

TEST(SubmitTest, RequestAndMessageRefusals) {
  struct Case {
    std::string name;
    Request request;
    std::string stage;
    std::string want;
    bool reaches_data;
  };
  // 243 letters and the 12 bytes of "@example.net" make 255, one over the address limit. The
  // "request" rows fail before the relay is dialled; the "data_write" rows fail on size, which is
  // looked at only after DATA has been accepted.
  const Case cases[] = {
      {"bare LF", Mail("a\nb\r\n"), "request", "SMTP request: message contains bare CR or LF", false},
      {"bare CR", Mail("a\rb\r\n"), "request", "SMTP request: message contains bare CR or LF", false},
      {"no at sign", {"torvex", "user@example.net", "x\r\n"}, "request",
       "SMTP request: invalid SMTP envelope address", false},
      {"two at signs", {"a@b@c", "user@example.net", "x\r\n"}, "request",
       "SMTP request: invalid SMTP envelope address", false},
      {"blank in recipient", {"torvex@example.org", "us er@example.net", "x\r\n"}, "request",
       "SMTP request: invalid SMTP envelope address", false},
      {"angle in recipient", {"torvex@example.org", "u>@example.net", "x\r\n"}, "request",
       "SMTP request: invalid SMTP envelope address", false},
      {"255-byte address", {"torvex@example.org", std::string(243, 'a') + "@example.net", "x\r\n"},
       "request", "SMTP request: invalid SMTP envelope address", false},
      {"empty message", Mail(""), "data_write",
       "SMTP data_write: message size outside allowed range", true},
      {"262,145 bytes", Mail(std::string(262'145, 'm')), "data_write",
       "SMTP data_write: message size outside allowed range", true},
  };
  for (const Case& c : cases) {
    FakeRelay relay(Dialogue());
    base::Error err = Submit(base::Background(), PlainTo(relay), c.request);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(Details(err).Stage, c.stage) << c.name;
    // These depend only on the request: no retry can help.
    EXPECT_FALSE(IsTemporary(err)) << c.name;
    // log() waits for a client to come and go, so it is not called for the rows that never
    // connect.
    if (c.reaches_data) {
      const std::vector<std::string> log = relay.log();
      EXPECT_TRUE(std::find(log.begin(), log.end(), "DATA") != log.end()) << c.name;
      // The size is refused before any of the message is written, so the relay has nothing to show
      // although DATA was answered with 354.
      EXPECT_EQ(relay.data(), "") << c.name;
    }
  }
  // The largest message passes.
  FakeRelay relay(Dialogue());
  // The limit applies to the message as given: the CR LF and "." line added on sending do not
  // count against the 262,144 bytes.
  std::string biggest(262'144, 'm');
  EXPECT_FALSE(Submit(base::Background(), PlainTo(relay), Mail(biggest)));
  EXPECT_EQ(relay.data(), biggest + "\r\n.\r\n");
}

TEST(SubmitTest, ConfigRefusalIsPermanent) {
  // No relay is needed: the settings are refused before any dial, so the name is not even looked
  // up.
  Config config;
  config.Address = "smtp.example.org:25";
  config.TLSMode = "none";
  base::Error err = Submit(base::Background(), config, Mail());
  EXPECT_EQ(err.text(), "SMTP config: plaintext SMTP is allowed only on loopback");
  EXPECT_EQ(Details(err).Stage, "config");
  EXPECT_FALSE(IsTemporary(err));
}

// The flag and the code must be found at any depth of wrapping. Errors of another type, and the
// empty error that stands for success, are not temporary.
TEST(SubmitTest, IsTemporaryLooksThroughWrapping) {
  const base::Error temporary = Error{"rcpt_to", 450, true, base::Error::New("busy")}.error();
  EXPECT_TRUE(IsTemporary(temporary));
  EXPECT_TRUE(IsTemporary(temporary.wrap("deliver").wrap("pass")));
  EXPECT_FALSE(IsTemporary(Error{"rcpt_to", 550, false, base::Error::New("no")}.error().wrap("x")));
  EXPECT_FALSE(IsTemporary(base::Error::New("plain")));
  EXPECT_FALSE(IsTemporary(base::Error()));
  EXPECT_EQ(temporary.wrap("deliver").as<Error>()->Code, 450);
}

// Relays with TLS: a test CA and a certificate for "relay.torvex.test".
class TLSRelayTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into the array and returns a pointer to it, so it must be
    // writable, and the name is copied into dir_ before the array goes away.
    char tmpl[] = "/tmp/smtpsubmit-pki-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::Result<torvex::testing::TestPKI> pki = torvex::testing::MakeTestPKI(dir_, "relay.torvex.test");
    ASSERT_TRUE(pki) << pki.error().text();
    // Stays on the heap until TearDownTestSuite. If the assertion above fails, pki_ remains null,
    // which the delete there allows.
    pki_ = new torvex::testing::TestPKI(*pki);
  }
  static void TearDownTestSuite() {
    delete pki_;
    // The relays are given the certificate and key from here, so the directory may go only after
    // the last test of the suite.
    std::filesystem::remove_all(dir_);
  }

  // Implicit or STARTTLS settings trusting the test CA, logging in as
  // mailer / s3cret-pass.
  static Config Settings(const FakeRelay& relay, std::string mode) {
    Config c;
    c.Address = relay.address();
    // The certificate is checked against this name, not against the loopback address that is
    // dialled.
    c.ServerName = "relay.torvex.test";
    c.TLSMode = std::move(mode);
    c.Username = "mailer";
    c.Password = "s3cret-pass";
    c.CommandTimeout = std::chrono::seconds(20);
    base::Result<CertPool> pool = CertPool::Empty();
    EXPECT_TRUE(pool);
    // A count of 1 shows that the PEM text was read. The pool holds the test CA alone, so no
    // system root can make a handshake succeed.
    EXPECT_EQ(pool->AppendCertsFromPEM(pki_->ca_pem), 1u);
    c.RootCAs = *pool;
    return c;
  }
  // The caller owns the result and puts it into a unique_ptr; a FakeRelay can be neither copied
  // nor moved.
  static FakeRelay* Relay(std::vector<RelayStep> script) {
    return new FakeRelay(std::move(script), pki_->relay_cert, pki_->relay_key);
  }

  static std::string dir_;
  static torvex::testing::TestPKI* pki_;
};

std::string TLSRelayTest::dir_;
torvex::testing::TestPKI* TLSRelayTest::pki_ = nullptr;

// "\0mailer\0s3cret-pass" in base64.
std::string PlainToken() { return base::Base64Encode(std::string("\0mailer\0s3cret-pass", 19)); }

TEST_F(TLSRelayTest, ImplicitTLSWithPlainLogin) {
  // The handshake comes first: with implicit TLS the greeting in `rest` is already sent encrypted.
  std::vector<RelayStep> script = {TLS()};
  std::vector<RelayStep> rest = Dialogue("", "", {On("AUTH PLAIN " + PlainToken(), "235 ok\r\n")});
  // LOGIN is listed first, yet the script expects AUTH PLAIN: the client's own preference decides,
  // not the order in the reply.
  rest[1].reply = "250-relay\r\n250 AUTH LOGIN PLAIN\r\n";
  script.insert(script.end(), rest.begin(), rest.end());
  std::unique_ptr<FakeRelay> relay(Relay(script));
  base::Error err = Submit(base::Background(), Settings(*relay, "implicit"), Mail());
  EXPECT_FALSE(err) << err.text();
  // Tells a wrong login token apart from other trouble, since the relay records here which line
  // did not match.
  EXPECT_EQ(relay->failure(), "");
  EXPECT_EQ(relay->data(), std::string(kMessage) + ".\r\n");
}

TEST_F(TLSRelayTest, LoginWhenItIsTheOnlyMechanism) {
  std::vector<RelayStep> script = {TLS()};
  // LOGIN takes three exchanges: the bare command, then the username and the password, each in
  // base64 on a line of its own.
  std::vector<RelayStep> rest =
      Dialogue("", "",
               {On("AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"),
                On(base::Base64Encode("mailer"), "334 UGFzc3dvcmQ6\r\n"),
                On(base::Base64Encode("s3cret-pass"), "235 ok\r\n")});
  // Written in lower case, so the login works only if mechanism names are compared without regard
  // to case.
  rest[1].reply = "250-relay\r\n250 AUTH login\r\n";
  script.insert(script.end(), rest.begin(), rest.end());
  std::unique_ptr<FakeRelay> relay(Relay(script));
  base::Error err = Submit(base::Background(), Settings(*relay, "implicit"), Mail());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(relay->failure(), "");
}

TEST_F(TLSRelayTest, AuthFailures) {
  struct Case {
    std::string name;
    std::string caps;
    std::vector<RelayStep> auth;
    std::string want;
    bool temporary;
  };
  // The first two rows have no login step, because the client must give up after EHLO without
  // sending one. The others show that the relay's own code decides: 454 is temporary, 535 and 504
  // are permanent.
  const Case cases[] = {
      {"only CRAM-MD5", "250-relay\r\n250 AUTH CRAM-MD5\r\n", {},
       "SMTP auth: relay did not advertise AUTH PLAIN or AUTH LOGIN", false},
      {"no AUTH at all", "250 relay\r\n", {},
       "SMTP auth: relay did not advertise AUTH PLAIN or AUTH LOGIN", false},
      {"PLAIN refused", "250-relay\r\n250 AUTH PLAIN\r\n",
       {On("AUTH PLAIN ", "535 5.7.8 authentication failed\r\n")},
       "SMTP auth: server returned 535: 5.7.8 authentication failed", false},
      {"PLAIN later", "250-relay\r\n250 AUTH PLAIN\r\n",
       {On("AUTH PLAIN ", "454 4.7.0 try later\r\n")},
       "SMTP auth: server returned 454: 4.7.0 try later", true},
      {"LOGIN password refused", "250-relay\r\n250 AUTH LOGIN\r\n",
       {On("AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"), On(base::Base64Encode("mailer"), "334 UGFzc3dvcmQ6\r\n"),
        On(base::Base64Encode("s3cret-pass"), "535 no\r\n")},
       "SMTP auth: server returned 535: no", false},
      {"LOGIN without 334", "250-relay\r\n250 AUTH LOGIN\r\n",
       {On("AUTH LOGIN", "504 not here\r\n")}, "SMTP auth: server returned 504: not here", false},
  };
  for (const Case& c : cases) {
    std::vector<RelayStep> script = {TLS(), Say("220 relay\r\n"), On("EHLO ", c.caps)};
    script.insert(script.end(), c.auth.begin(), c.auth.end());
    std::unique_ptr<FakeRelay> relay(Relay(script));
    base::Error err = Submit(base::Background(), Settings(*relay, "implicit"), Mail());
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(IsTemporary(err), c.temporary) << c.name;
    // Error texts may end up in logs, so neither the username nor the password may appear, even
    // when the login is what failed.
    EXPECT_EQ(err.text().find("mailer"), std::string::npos);
    EXPECT_EQ(err.text().find("s3cret"), std::string::npos);
    // A failed login must end the dialogue before the envelope.
    for (const std::string& line : relay->log()) EXPECT_EQ(line.find("MAIL FROM"), std::string::npos);
  }
}

TEST_F(TLSRelayTest, StartTLSNotAdvertisedSendsNoCredentials) {
  std::unique_ptr<FakeRelay> relay(
      Relay({Say("220 relay\r\n"), On("EHLO ", "250-relay\r\n250 AUTH PLAIN LOGIN\r\n")}));
  base::Error err = Submit(base::Background(), Settings(*relay, "starttls"), Mail());
  EXPECT_EQ(err.text(), "SMTP starttls: relay did not advertise STARTTLS");
  EXPECT_FALSE(IsTemporary(err));
  // The relay offers AUTH in clear, which must not tempt the client: no login command and no
  // encoded username may reach it.
  for (const std::string& line : relay->log()) {
    EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
    EXPECT_EQ(line.find(base::Base64Encode("mailer")), std::string::npos) << line;
  }
}

TEST_F(TLSRelayTest, PlaintextAfterStartTLSReplyIsDropped) {
  // The relay pushes a forged EHLO reply right behind its 220; taken as the
  // reply to the second EHLO it would hide AUTH and the login would fail.
  std::vector<RelayStep> script = {
      Say("220 relay\r\n"),
      On("EHLO ", "250-relay\r\n250 STARTTLS\r\n"),
      On("STARTTLS", "220 go ahead\r\n250 forged\r\n"),
      TLS(),
  };
  std::vector<RelayStep> rest = Dialogue("", "", {On("AUTH PLAIN " + PlainToken(), "235 ok\r\n")});
  // The EHLO reply before TLS listed no AUTH, so the login can succeed only if the client takes
  // the capabilities from this second one.
  rest[1].reply = "250-relay\r\n250 AUTH PLAIN\r\n";
  // Skips the greeting, which is not repeated after STARTTLS; the dialogue goes on with a new
  // EHLO.
  script.insert(script.end(), rest.begin() + 1, rest.end());
  std::unique_ptr<FakeRelay> relay(Relay(script));
  base::Error err = Submit(base::Background(), Settings(*relay, "starttls"), Mail());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(relay->failure(), "");
}

TEST_F(TLSRelayTest, StartTLSRefusals) {
  struct Case {
    std::string reply;
    int code;
    bool temporary;
  };
  // The code sent in answer to STARTTLS sets the class: 454 may pass with time, 502 will not. In
  // both cases no handshake is tried.
  for (const Case& c : {Case{"454 TLS not available\r\n", 454, true},
                        Case{"502 not implemented\r\n", 502, false}}) {
    std::unique_ptr<FakeRelay> relay(Relay(
        {Say("220 relay\r\n"), On("EHLO ", "250-relay\r\n250 STARTTLS\r\n"), On("STARTTLS", c.reply)}));
    base::Error err = Submit(base::Background(), Settings(*relay, "starttls"), Mail());
    EXPECT_EQ(Details(err).Stage, "starttls");
    EXPECT_EQ(Details(err).Code, c.code);
    EXPECT_EQ(IsTemporary(err), c.temporary);
  }
}

TEST_F(TLSRelayTest, HandshakeFailures) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    bool plain_relay;
    bool temporary;
  };
  // The first row swaps in an empty pool, which trusts nobody. In the second the chain is good and
  // only the name differs. In the third the relay greets in clear, which the client takes for a
  // broken TLS record.
  const Case cases[] = {
      {"unknown CA", [](Config& c) { c.RootCAs = *CertPool::Empty(); }, false, false},
      {"name mismatch", [](Config& c) { c.ServerName = "other.torvex.test"; }, false, false},
      {"relay without TLS", [](Config&) {}, true, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FakeRelay> relay(c.plain_relay ? Relay({Say("220 relay\r\n")}) : Relay({TLS()}));
    Config config = Settings(*relay, "implicit");
    // Applied last, so each row spoils just one of the settings that otherwise work.
    c.change(config);
    base::Error err = Submit(base::Background(), config, Mail());
    EXPECT_EQ(Details(err).Stage, "tls") << c.name << ": " << err.text();
    // None of these would go away on a retry with the same settings, so they are permanent, unlike
    // a time-out or a lost connection.
    EXPECT_EQ(IsTemporary(err), c.temporary) << c.name << ": " << err.text();
  }
}

}  // namespace
}  // namespace torvex::smtpsubmit
