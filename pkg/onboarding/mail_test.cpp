/*
 * Exercises mail rendering from a claimed outbox job: whole messages against golden files, then
 * headers, HTML escaping, the order of refusals, MIME boundaries, base64 wrapping and logo sizes.
 * Job builds a valid OTP or invitation job; a test changes what it is about and passes it with a
 * branding to RenderMail. The helpers mailBoundary, wrapMailBase64 and logoDisplaySize are also
 * called directly. Expected values are fixed text, files under testdata or output of the openssl
 * program, which must be at /usr/bin/openssl.
 */
#include "pkg/onboarding/mail.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files_testing.hpp"
#include "base/encoding.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/mail_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/realmbranding/testing.hpp"

namespace torvex::onboarding {
namespace {

using realmbranding::Branding;
using realmbranding::testing::MakePng;
using realmbranding::testing::WithHeaderSize;

std::string TestData(const std::string& name) {
  return base::testing::SourceDir() + "/pkg/onboarding/testdata/" + name;
}

// Binary mode keeps the CRLF line ends of a message as they are. A file that cannot be opened
// gives an empty string, so a missing golden file shows up as a mismatch and not as a read error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A claimed job as the outbox hands it over.
MailJob Job(std::string_view tmpl) {
  MailJob job;
  MailOutboxEntry& e = job.Entry;
  e.Schema = kMailOutboxSchema;
  e.MessageID = "5b0c3c1e-7f0a-4d2b-9a51-3c7e0f6d2a11";
  // Mixed case on purpose: the To header is expected to keep "Ann.Lee" and lower the domain to
  // "example.org".
  e.DeliveryAddress = "Ann.Lee@Example.ORG";
  e.Template = tmpl;
  e.DeliveryState = kDeliverySending;
  e.RetryCount = 1;
  // The half second must disappear in the Date header, which reads 13:35:09 +0000.
  e.CreatedAt = base::ParseRFC3339("2026-03-01T13:35:09.5Z").value();
  e.AttemptID = "attempt";
  // One payload is set per job. Any template other than the invitation one, the empty string
  // included, gets an OTP.
  if (tmpl == kInvitationMailTemplate) {
    e.Invitation = "torvex-invite:v1:eyJzY2hlbWEiOiJ0b3J2ZXguaW52aXRhdGlvbi92MSJ9";
  } else {
    e.OTP = "K7QX2MNB-4HT9ZR3WPL5VYC8D";
  }
  // The numeric offset and the quarter second are there to be normalised: the body shows
  // 14:05:09Z.
  job.ExpiresAt = base::ParseRFC3339("2026-03-01T14:05:09.25+00:00").value();
  return job;
}

// A colour with no logo type and no logo data, which renders without an image part.
Branding NoLogo() { return Branding{"#1a2b3c", "", ""}; }

// The logo fixture (64 x 16 PNG) kept beside the golden files.
Branding WithLogo() {
  return Branding{"#FF6A00", "image/png", base::Base64Encode(Slurp(TestData("logo-64x16.png")))};
}

// A failed render is recorded and comes back as an empty string, so the calling test goes on and
// its own comparisons fail too. Sender and domain are in mixed case because the headers are
// expected in lower case.
std::string Render(const MailJob& job, const Branding& branding) {
  base::Result<std::string> mail = RenderMail("noreply@Torvex.Example", "Mail.Example.ORG", job, branding);
  EXPECT_TRUE(mail) << mail.error().text();
  return mail.value_or("");
}

TEST(RenderMailTest, GoldenMessages) {
  struct Case {
    std::string file;
    std::string_view tmpl;
    bool logo;
  };
  const Case cases[] = {
      {"otp.eml", kOTPMailTemplate, false},
      {"otp-logo.eml", kOTPMailTemplate, true},
      {"invitation.eml", kInvitationMailTemplate, false},
      {"invitation-logo.eml", kInvitationMailTemplate, true},
  };
  for (const Case& c : cases) {
    const std::string mail = Render(Job(c.tmpl), c.logo ? WithLogo() : NoLogo());
    // Setting the variable to any value, even an empty one, rewrites the golden file first, so the
    // comparison below then passes trivially. The temporary stream is closed at the end of its
    // statement, which flushes the bytes before Slurp reads them back.
    if (std::getenv("TORVEX_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(TestData(c.file), std::ios::binary) << mail;
    }
    EXPECT_EQ(mail, Slurp(TestData(c.file))) << c.file;
    // The same job renders to the same bytes.
    EXPECT_EQ(Render(Job(c.tmpl), c.logo ? WithLogo() : NoLogo()), mail);
  }
}

TEST(RenderMailTest, HeadersAndKinds) {
  // The empty template is not refused: it renders as the OTP mail, as the expected subject and
  // body show.
  MailJob job = Job("");
  const std::string otp = Render(job, NoLogo());
  // One prefix match fixes the order of the headers as well as their text. It stops at "torvex-"
  // because the rest of the boundary is a hash, checked in its own test.
  EXPECT_TRUE(otp.starts_with("From: Torvex <noreply@torvex.example>\r\nTo: <Ann.Lee@example.org>\r\n"
                              "Date: Sun, 01 Mar 2026 13:35:09 +0000\r\n"
                              "Message-ID: <5b0c3c1e-7f0a-4d2b-9a51-3c7e0f6d2a11@mail.example.org>\r\n"
                              "Subject: Torvex onboarding code\r\n"
                              "Auto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: multipart/alternative; boundary=torvex-"))
      << otp.substr(0, 400);
  EXPECT_NE(otp.find("Your one-time Torvex tunnel code is:\r\n\r\nK7QX2MNB-4HT9ZR3WPL5VYC8D\r\n\r\n"
                     "It expires at 2026-03-01 14:05:09Z. It authorizes one reverse tunnel only.\r\n"),
            std::string::npos);
  // Without a logo neither an image tag nor a content ID may remain, as it would point at a part
  // that is not in the message.
  EXPECT_EQ(otp.find("cid:torvex-mail-logo"), std::string::npos);
  EXPECT_EQ(otp.find("<img"), std::string::npos);

  const std::string invitation = Render(Job(kInvitationMailTemplate), WithLogo());
  EXPECT_NE(invitation.find("Subject: Torvex activation invitation\r\n"), std::string::npos);
  // The logo changes the outer type from multipart/alternative to multipart/related, the MIME type
  // for HTML with an inline image.
  EXPECT_NE(invitation.find("Content-Type: multipart/related; boundary=torvex-"), std::string::npos);
  EXPECT_NE(invitation.find("The invitation expires at 2026-03-01 14:05:09Z. It does not activate "
                            "anything until you confirm the separate one-time code sent later."),
            std::string::npos);
  // The 64 x 16 fixture is shown 32 high, so its width doubles to 128.
  EXPECT_NE(invitation.find("<img src=\"cid:torvex-mail-logo\" width=\"128\" height=\"32\" alt=\"Torvex\""),
            std::string::npos);
}

TEST(RenderMailTest, PayloadEscapedOnlyInHTML) {
  MailJob job = Job(kOTPMailTemplate);
  // Not a well-formed code, but RenderMail takes the payload as it is. The text part must show it
  // unchanged, while the HTML part must turn all five special characters into entities.
  job.Entry.OTP = "<b>&'\"";
  const std::string mail = Render(job, NoLogo());
  EXPECT_NE(mail.find("\r\n\r\n<b>&'\"\r\n\r\n"), std::string::npos);
  EXPECT_NE(mail.find(">&lt;b&gt;&amp;&#39;&#34;</p>"), std::string::npos);
  EXPECT_EQ(mail.find("<b>&'\"</p>"), std::string::npos);
}

// Several cases break two or more rules at once, and the error text shows which is checked first.
// The first has a bad sender, a bad domain and a wrong state, and the sender wins. Taken together
// they put state before recipient, recipient before message ID, message ID before branding,
// branding before template, and template before payload.
TEST(RenderMailTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::string sender;
    std::string domain;
    std::function<void(MailJob&, Branding&)> change;
    std::string want;
  };
  const auto none = [](MailJob&, Branding&) {};
  const Case cases[] = {
      {"sender", "not-an-address", "..", [](MailJob& j, Branding&) { j.Entry.DeliveryState = "x"; },
       "SMTP from: email must be a plain mailbox address"},
      {"empty domain", "a@b.example", "", none, "message_id_domain must be a DNS name"},
      {"double dot", "a@b.example", "mail..example", none, "message_id_domain must be a DNS name"},
      {"trailing dot", "a@b.example", "mail.example.", none, "message_id_domain must be a DNS name"},
      {"hyphen label", "a@b.example", "-mail.example", none, "message_id_domain must be a DNS name"},
      {"not claimed", "a@b.example", "example", [](MailJob& j, Branding&) {
         // A pending job is refused for its state before its bad address is looked at.
         j.Entry.DeliveryState = std::string(kDeliveryPending);
         j.Entry.DeliveryAddress = "bad";
       },
       "mail job does not contain a claimed onboarding message"},
      {"no address", "a@b.example", "example",
       [](MailJob& j, Branding&) { j.Entry.DeliveryAddress.clear(); },
       "mail job does not contain a claimed onboarding message"},
      {"recipient", "a@b.example", "example", [](MailJob& j, Branding&) {
         j.Entry.DeliveryAddress = "two@at@signs";
         j.Entry.MessageID = "a@b";
       },
       "SMTP recipient: email must be a plain mailbox address"},
      {"message id with @", "a@b.example", "example",
       [](MailJob& j, Branding& b) { j.Entry.MessageID = "a@b", b.leading_color = "red"; },
       "invalid mail message_id"},
      {"message id with LF", "a@b.example", "example",
       [](MailJob& j, Branding&) { j.Entry.MessageID = "a\nb"; }, "invalid mail message_id"},
      {"branding", "a@b.example", "example", [](MailJob& j, Branding& b) {
         b.leading_color = "red";
         j.Entry.Template = "other";
       },
       "mail branding: leading color must use #RRGGBB"},
      {"template", "a@b.example", "example", [](MailJob& j, Branding&) {
         // An unknown version suffix makes the template unsupported, and that is reported ahead of
         // the missing code.
         j.Entry.Template = "torvex-onboarding-otp/v2";
         j.Entry.OTP.clear();
       },
       "unsupported Torvex mail template"},
      {"no code", "a@b.example", "example", [](MailJob& j, Branding&) { j.Entry.OTP.clear(); },
       "OTP mail job has no OTP"},
      {"no invitation", "a@b.example", "example",
       [](MailJob& j, Branding&) { j.Entry.Template = kInvitationMailTemplate; },
       "invitation mail job has no invitation"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid OTP job. That is why "no invitation" needs to switch
    // just the template: the job then holds an OTP and no invitation.
    MailJob job = Job(kOTPMailTemplate);
    Branding branding = NoLogo();
    c.change(job, branding);
    base::Result<std::string> mail = RenderMail(c.sender, c.domain, job, branding);
    ASSERT_FALSE(mail) << c.name;
    EXPECT_EQ(mail.error().text(), c.want) << c.name;
  }
  // The "SMTP from:" prefix must not hide the cause: the wrapped error still matches
  // ErrEmailInvalid.
  base::Result<std::string> mail = RenderMail("bad", "example", Job(kOTPMailTemplate), NoLogo());
  EXPECT_TRUE(mail.error().is(ErrEmailInvalid));
}

// A boundary is "torvex-" and the first 24 hex digits of the SHA-256 of "alt:<id>" or "rel:<id>",
// 7 + 24 = 31 characters. It depends on nothing else, which lets a job render to the same bytes
// twice.
TEST(RenderMailTest, BoundariesAreSHA256OfPartAndMessageID) {
  const std::string id = "5b0c3c1e-7f0a-4d2b-9a51-3c7e0f6d2a11";
  for (std::string part : {"alt", "rel"}) {
    base::Command cmd;
    cmd.path = "/usr/bin/openssl";
    // With -r the digest comes first on the output line, so the hex digits start at offset 0.
    cmd.args = {"dgst", "-sha256", "-r"};
    cmd.stdin_from = base::Input::Bytes(part + ":" + id);
    cmd.stdout_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    ASSERT_TRUE(r && r->state.success());
    const std::string boundary = mailBoundary(id, part);
    EXPECT_EQ(boundary, "torvex-" + r->stdout_data.substr(0, 24));
    EXPECT_EQ(boundary.size(), 31u);
  }
  // MIME needs different delimiters for nested multiparts, hence the part name in the hash input.
  EXPECT_NE(mailBoundary(id, "alt"), mailBoundary(id, "rel"));
}

TEST(RenderMailTest, WrappedBase64Lines) {
  // Sizes around one full line: 56 and 57 bytes both encode to 76 characters, 58 to 80, which
  // wraps as 76 + 4. 1000 bytes give 1336 characters, 17 full lines and one of 44.
  for (std::size_t size : {0u, 1u, 56u, 57u, 58u, 1000u}) {
    std::string bytes(size, '\xA5');
    const std::string text = wrapMailBase64(bytes);
    std::string joined;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::size_t len = end - at;
      EXPECT_LE(len, 76u);
      // Lines before the last must be full; the last may be shorter but still ends in CRLF.
      if (end + 2 < text.size()) {
        EXPECT_EQ(len, 76u) << size;
      }
      joined += text.substr(at, len);
      at = end + 2;
    }
    // If decoding fails, "?" stands in, which equals none of the inputs.
    EXPECT_EQ(base::Base64Decode(joined).value_or("?"), bytes) << size;
  }
}

TEST(RenderMailTest, LogoDisplaySizes) {
  const std::string png = MakePng(4, 4, PNG_FORMAT_RGBA, [](int, int) {
    return std::array<std::uint8_t, 4>{1, 2, 3, 255};
  });
  struct Case {
    std::string name;
    std::string logo_base64;
    long width;
    long height;
  };
  // The display size follows the dimensions in the PNG header, not the 4 x 4 pixels. Height
  // becomes 32 and width scales with it: 64 x 16 gives 128. Width is held between 1 and 160, so
  // 1000 x 10 would be 3200 and becomes 160, and 1 x 100 would round to 0 and becomes 1. A zero
  // width or a logo that is no readable PNG falls back to 32 x 32.
  auto sized = [&](std::uint32_t w, std::uint32_t h) {
    return base::Base64Encode(WithHeaderSize(png, w, h));
  };
  const Case cases[] = {
      {"64x16", sized(64, 16), 128, 32},
      {"1000x10", sized(1000, 10), 160, 32},
      {"1x100", sized(1, 100), 1, 32},
      {"32x32", sized(32, 32), 32, 32},
      {"zero width", sized(0, 16), 32, 32},
      {"not base64", "%%%", 32, 32},
      {"GIF", base::Base64Encode("GIF89a\x01\x00\x01\x00"), 32, 32},
      {"empty", "", 32, 32},
  };
  for (const Case& c : cases) {
    const auto [w, h] = logoDisplaySize(Branding{"#FF6A00", "image/png", c.logo_base64});
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
}

}  // namespace
}  // namespace torvex::onboarding
