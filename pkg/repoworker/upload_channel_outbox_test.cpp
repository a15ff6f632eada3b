/*
 * Drives the upload mail outbox against a temporary directory and checks both the returned values
 * and the files left behind. Jobs are placed as files, leased by Claim and finished with the
 * attempt id that the claim handed out. Claim receives its time as an argument, so leases run out
 * by arithmetic and no test waits. The later tables need no directory: they change one property of
 * a valid job or one argument of the renderer and compare the exact error text, while the mail
 * itself is compared byte for byte.
 */
#include "pkg/repoworker/upload_channel_outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/repoworker/authority.hpp"

namespace torvex::repoworker {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// Seconds after a fixed instant, so expected lease ends can be written as sums: T(5) plus five
// minutes is T(305).
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// The number leads as eight zero-padded hex digits, so file name order follows n and the claim
// order can be predicted: Id(50) starts with 00000032 and sorts after Id(3).
std::string Id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// A pending job that meets every job rule, with no attempt id and a zero lease. Tests start from
// it and change only what they are about.
UploadChannelMailJob Job(int n) {
  UploadChannelMailJob j;
  j.schema = std::string(kUploadChannelMailSchema);
  j.message_id = Id(n);
  j.channel_id = Id(100);
  j.alias = "kasia";
  j.slug = "zdjecia";
  j.delivery_address = "guest@example.org";
  j.invitation = "tok-" + std::to_string(n);
  j.state = std::string(kUploadMailPending);
  j.created_at = T(0);
  return j;
}

class UploadOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { outbox.Root = dir / "upload-outbox"; }
  // Writes the file directly and not through queue, so a test can place a job in any state, even
  // over a receipt. The rules are checked first, so a badly built job fails here and not later as
  // an unreadable file inside Claim.
  void Put(const UploadChannelMailJob& j) {
    ASSERT_FALSE(validateUploadChannelMail(j)) << validateUploadChannelMail(j).text();
    ASSERT_FALSE(atomicJSON(outbox.Root + "/" + j.message_id + ".json", j));
  }
  std::string PathOf(int n) const { return outbox.Root + "/" + Id(n) + ".json"; }

  base::testing::TempDir dir{"upload-outbox-"};
  UploadChannelOutbox outbox;
};

TEST_F(UploadOutboxTest, ClaimOrderAndLeases) {
  // Nothing has been written yet: an empty outbox is a success with found false, not an error.
  base::Result<UploadChannelClaim> none = outbox.Claim(T(0), std::chrono::minutes(5));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // A relative root and a zero lease are both refused with the same text.
  EXPECT_EQ(UploadChannelOutbox{"rel"}.Claim(T(0), std::chrono::minutes(5)).error().text(),
            "upload channel outbox claim is incomplete");
  EXPECT_EQ(outbox.Claim(T(0), base::Duration::zero()).error().text(),
            "upload channel outbox claim is incomplete");

  // Job 1 sorts first but has failed for good, and job 2 is leased until T(10). A claim at T(5)
  // must pass over both and reach job 3.
  UploadChannelMailJob failed = Job(1);
  failed.state = std::string(kUploadMailFailed);
  UploadChannelMailJob leased = Job(2);
  leased.state = std::string(kUploadMailSending);
  leased.attempt_id = Id(50);
  leased.lease_until = T(10);
  Put(failed);
  Put(leased);
  Put(Job(3));
  // Ignored: another extension, upper-case extension, the receipts folder.
  ASSERT_TRUE(WriteText(outbox.Root + "/" + Id(0) + ".json.tmp", "x"));
  // Id(0) sorts before the real jobs and "x" is no job, so reading either stray file would make
  // the claim fail.
  ASSERT_TRUE(WriteText(outbox.Root + "/" + Id(0) + ".JSON", "x"));
  std::filesystem::create_directories(outbox.Root + "/sent");

  base::Result<UploadChannelClaim> c = outbox.Claim(T(5), std::chrono::minutes(5));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->found);
  EXPECT_EQ(c->job.message_id, Id(3));
  EXPECT_EQ(c->job.lease_until, T(305));
  // The returned job equals the stored one, which shows that the lease was written to disk before
  // the claim was handed out.
  EXPECT_EQ(*decodeUploadChannelMail(ReadText(PathOf(3))), c->job);

  // At exactly its lease end the second job is taken again.
  base::Result<UploadChannelClaim> again = outbox.Claim(T(10), std::chrono::minutes(5));
  ASSERT_TRUE(again && again->found);
  EXPECT_EQ(again->job.message_id, Id(2));
  // The new claim carries a new attempt id, so the deliverer still holding the old one can no
  // longer complete the job.
  EXPECT_NE(again->job.attempt_id, Id(50));
  EXPECT_TRUE(outbox.MarkSent(Id(2), Id(50)).is(ErrUploadChannelMailStale));
}

TEST_F(UploadOutboxTest, MarksAndResendReceipts) {
  UploadChannelMailJob resend = Job(1);
  // The resend operation id is what makes this job leave a receipt once it is sent.
  resend.resend_operation_id = Id(60);
  Put(resend);
  Put(Job(2));
  base::Result<UploadChannelClaim> a = outbox.Claim(T(0), std::chrono::minutes(5));
  ASSERT_TRUE(a && a->found);
  ASSERT_EQ(a->job.message_id, Id(1));
  // The attempt id is the right one, so the refusal comes from the malformed message id alone.
  EXPECT_EQ(outbox.MarkFailed("x", a->job.attempt_id).text(), "upload channel mail completion is invalid");
  ASSERT_FALSE(outbox.MarkFailed(Id(1), a->job.attempt_id));
  // Equality with the original means the attempt id and the lease were cleared too. That is why
  // the claim at T(1) succeeds although the first lease would have run to T(300).
  EXPECT_EQ(*decodeUploadChannelMail(ReadText(PathOf(1))), resend);

  a = outbox.Claim(T(1), std::chrono::minutes(5));
  ASSERT_TRUE(a && a->found);
  const std::string job_text = ReadText(PathOf(1));
  ASSERT_FALSE(outbox.MarkSent(Id(1), a->job.attempt_id));
  EXPECT_FALSE(std::filesystem::exists(PathOf(1)));
  // The receipt was made from a leased job, yet it matches the digest of the pending one, because
  // delivery state is left out of the digest.
  EXPECT_EQ(*outbox.sentDigest(Id(1)), uploadMailDigest(resend));

  // The job file back as if its deletion had been lost: never sent again.
  ASSERT_TRUE(WriteText(PathOf(1), job_text));
  // The restored file still holds a lease until T(301), but this claim at T(2) removes it: a
  // matching receipt counts before the lease does.
  base::Result<UploadChannelClaim> b = outbox.Claim(T(2), std::chrono::minutes(5));
  ASSERT_TRUE(b && b->found);
  EXPECT_EQ(b->job.message_id, Id(2));
  EXPECT_FALSE(std::filesystem::exists(PathOf(1)));

  ASSERT_FALSE(outbox.MarkRejected(Id(2), b->job.attempt_id));
  EXPECT_EQ(decodeUploadChannelMail(ReadText(PathOf(2)))->state, kUploadMailFailed);
  EXPECT_FALSE(outbox.sentDigest(Id(2)).has_value());
  // Job 1 is gone and job 2 is kept as failed, so nothing can be claimed.
  EXPECT_FALSE(outbox.Claim(T(3), std::chrono::minutes(5))->found);

  // Another mail under a sent resend job's id.
  UploadChannelMailJob other = resend;
  // A changed token changes the digest while the message id stays, so the receipt no longer
  // matches. Claim reports the conflict and neither sends nor drops the job.
  other.invitation = "changed";
  Put(other);
  EXPECT_EQ(outbox.Claim(T(4), std::chrono::minutes(5)).error().text(),
            "upload channel resend conflicts with completed mail");
  // Well-formed JSON, but two characters cannot be a digest of 64.
  ASSERT_TRUE(WriteText(outbox.Root + "/sent/" + Id(1) + ".json", "{\"digest\":\"ab\"}"));
  EXPECT_EQ(outbox.Claim(T(4), std::chrono::minutes(5)).error().text(),
            "upload channel mail receipt is invalid");
}

TEST_F(UploadOutboxTest, PlainJobSentLeavesNoReceipt) {
  Put(Job(1));
  base::Result<UploadChannelClaim> a = outbox.Claim(T(0), std::chrono::minutes(5));
  ASSERT_TRUE(a && a->found);
  ASSERT_FALSE(outbox.MarkSent(Id(1), a->job.attempt_id));
  EXPECT_FALSE(std::filesystem::exists(PathOf(1)));
  // A job without a resend operation id does not even create the receipts folder.
  EXPECT_FALSE(std::filesystem::exists(outbox.Root + "/sent"));
  // Valid JSON that breaks the job rules stops the claim with an error; it is not skipped.
  ASSERT_TRUE(WriteText(PathOf(2), "{}"));
  EXPECT_TRUE(outbox.Claim(T(0), std::chrono::minutes(5)).error().is(ErrUploadChannelMailJobInvalid));
}

TEST(UploadJobRulesTest, Table) {
  struct Case {
    std::string name;
    std::function<void(UploadChannelMailJob&)> mutate;
    std::string want;
  };
  // Each entry breaks one rule of a valid job. "sent" is no state because a sent job's file is
  // removed, and the lease case sets an attempt id so that only the lease is missing.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& j) { j.schema = "x"; }, "upload channel mail schema is invalid"},
      {"slash in slug", [](auto& j) { j.slug = "a/b"; }, "upload channel mail address is invalid"},
      {"backslash in alias", [](auto& j) { j.alias = "a\\b"; }, "upload channel mail address is invalid"},
      {"newline in token", [](auto& j) { j.invitation = "a\nb"; }, "upload channel mail address is invalid"},
      {"empty token", [](auto& j) { j.invitation.clear(); }, "upload channel mail address is invalid"},
      {"state", [](auto& j) { j.state = "sent"; }, "upload channel mail state is invalid"},
      {"sending without lease", [](auto& j) { j.state = "sending"; j.attempt_id = "a"; },
       "upload channel mail lease is invalid"},
      {"pending with lease", [](auto& j) { j.lease_until = T(1); },
       "pending upload channel mail has a lease"},
  };
  for (const Case& c : cases) {
    UploadChannelMailJob j = Job(1);
    c.mutate(j);
    EXPECT_EQ(validateUploadChannelMail(j).text(), c.want) << c.name;
  }
  UploadChannelMailJob j = Job(1);
  const std::string digest = uploadMailDigest(j);
  EXPECT_EQ(digest.size(), 64u);
  // State, attempt and creation time may differ between two copies of one mail; the token may not.
  j.state = "sending";
  j.attempt_id = "x";
  j.created_at = T(9);
  EXPECT_EQ(uploadMailDigest(j), digest);
  j.invitation = "other";
  EXPECT_NE(uploadMailDigest(j), digest);
}

TEST(UploadMailRenderTest, PolishInvitationByteForByte) {
  UploadChannelMailJob j = Job(7);
  // Only a claimed job can be rendered, so it needs the sending state, an attempt id and a lease.
  j.state = "sending";
  j.attempt_id = Id(8);
  j.lease_until = T(300);
  j.created_at = *base::ParseRFC3339("2026-03-01T14:05:09Z");
  // The space and the ampersand must be escaped to stay inside one query value: the link carries
  // a+b%26c.
  j.invitation = "a b&c";
  // Mixes LF, CR LF and a lone CR; each must come out as exactly one CR LF.
  j.invitation_message = "Cześć,\nwrzuć proszę\r\nskany.\rDzięki";
  // The base path gives way to /kasia/zdjecia, the old invite value is replaced, the other
  // parameters are kept and the keys are sorted. Domains are lower-cased while the local part
  // keeps its capitals.
  base::Result<std::string> m = RenderUploadChannelMail(
      "Torvex@Mail.Example", "MX.example", "https://share.example:8443/base/path?z=1&invite=old&a=%C5%82", j);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m,
            "From: Torvex <Torvex@mail.example>\r\n"
            "To: <guest@example.org>\r\n"
            "Date: Sun, 01 Mar 2026 14:05:09 +0000\r\n"
            "Message-ID: <00000007-0000-4000-8000-000000000000@mx.example>\r\n"
            "Subject: Torvex - półka na pliki\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Na wskazanej półce Torvex możesz położyć plik:\r\n"
            "\r\n"
            "https://share.example:8443/kasia/zdjecia?a=%C5%82&invite=a+b%26c&z=1\r\n"
            "\r\n"
            "Link jest przeznaczony tylko dla Ciebie.\r\n"
            "\r\n"
            "Wiadomość od właściciela półki:\r\n"
            "Cześć,\r\nwrzuć proszę\r\nskany.\r\nDzięki\r\n");

  struct Case {
    std::string name, sender, domain, base;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http", "t@e.org", "e.org", "http://share.example/", "upload channel base URL is invalid"},
      {"no host", "t@e.org", "e.org", "https:///x", "upload channel base URL is invalid"},
      {"sender", "t", "e.org", "https://share.example/", "upload channel SMTP from is invalid"},
      {"domain", "t@e.org", "e org", "https://share.example/",
       "upload channel message ID domain is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderUploadChannelMail(c.sender, c.domain, c.base, j).error().text(), c.want)
        << c.name;
  }
  // With attempt and lease cleared this is a valid pending job again, yet rendering refuses it
  // because nobody has claimed it.
  j.state = "pending";
  j.attempt_id.clear();
  j.lease_until = base::Time();
  EXPECT_EQ(RenderUploadChannelMail("t@e.org", "e.org", "https://s.example/", j).error().text(),
            "upload channel mail job is invalid");
}

}  // namespace
}  // namespace torvex::repoworker
