/*
 * Runs the outbox against real files in a temporary directory: a job is stored as one JSON file,
 * claimed under a lease, and then finished by the attempt that holds it. The current time is
 * passed to Claim as a value, so a lease runs out by claiming with a later time and not by
 * waiting. Record validation and the digest are checked without touching the disk. The last tests
 * render the mail text and change the process-wide time zone, which their fixture puts back
 * afterwards.
 */
#include "pkg/repoworker/public_share_outbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/repoworker/authority.hpp"

namespace torvex::repoworker {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// A claim made at T(0) therefore holds until T(300), the value the lease checks below are built
// on.
constexpr auto kLease = std::chrono::seconds(300);

// Times are offsets from one fixed instant, so results do not depend on when the tests run.
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// Zero-padded hex keeps the ids in numeric order when they are sorted as file names: Id(2) starts
// with 00000002 and Id(100) with 00000064. The claim order test depends on that.
std::string Id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// A pending invitation that validates as it stands, so a test can change one field and know that
// this field caused the outcome. The invitation differs with n, which also makes the digests
// differ.
PublicShareMailJob Job(int n) {
  PublicShareMailJob j;
  j.schema = std::string(kPublicShareMailSchema);
  j.message_id = Id(n);
  j.channel_id = Id(100);
  j.alias = "kasia";
  j.slug = "zdjecia";
  j.delivery_address = "guest@example.org";
  j.kind = "invitation";
  j.invitation = "tok-" + std::to_string(n);
  j.state = "pending";
  j.created_at = T(0);
  return j;
}

class PublicShareOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("public-outbox-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The directory is named but not created here, so a test can claim before there is an outbox
    // at all.
    outbox.Root = dir_ + "/outbox";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Validating first makes a badly built test job fail here, where otherwise Claim would list it
  // as invalid and pass it over.
  void Put(const PublicShareMailJob& j) {
    ASSERT_FALSE(validatePublicShareMail(j)) << validatePublicShareMail(j).text();
    ASSERT_FALSE(atomicJSON(PathOf(j.message_id), j));
  }
  std::string PathOf(const std::string& id) const { return outbox.Root + "/" + id + ".json"; }
  // Dereferences the load without a check, so it is meant for jobs whose file is present and
  // valid.
  PublicShareMailJob Stored(int n) const { return *outbox.load(PathOf(Id(n))); }
  // An error is recorded as a test failure and answered with an empty claim. Tests that expect an
  // error therefore call outbox.Claim themselves.
  PublicShareClaim Claim(base::Time now, const ChannelMailClaimScope& scope = {}) const {
    base::Result<PublicShareClaim> c = outbox.Claim(now, kLease, scope);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : PublicShareClaim{};
  }

  std::string dir_;
  PublicShareOutbox outbox;
};

TEST(PublicShareMailRecordTest, Validation) {
  // change is applied to a fresh Job(1), so the cases cannot affect one another.
  struct Case {
    const char* name;
    std::function<void(PublicShareMailJob&)> change;
    const char* error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"invitation", [](PublicShareMailJob&) {}, ""},
      {"v1 token", [](PublicShareMailJob& j) {
         // A v1 record keeps its secret in token and passes with kind and invitation empty, so the
         // value is moved across and not copied.
         j.schema = std::string(kPublicShareMailSchemaV1);
         j.kind.clear();
         j.token = j.invitation;
         j.invitation.clear();
       }, ""},
      {"otp", [](PublicShareMailJob& j) {
         // The invitation set by Job stays in place, so an OTP job is expected to pass with both
         // values present.
         j.kind = "otp";
         j.code = "12345678";
         j.expires_at = T(60);
       }, ""},
      {"resent code", [](PublicShareMailJob& j) {
         // This is the valid OTP case plus a resend id, which leaves the id as the one reason for
         // the refusal.
         j.kind = "otp";
         j.code = "12345678";
         j.expires_at = T(60);
         j.resend_operation_id = Id(7);
       }, "only invitations can be resent"},
      {"schema", [](PublicShareMailJob& j) { j.schema = "torvex.public-share-mail/v3"; },
       "public share mail schema is invalid"},
      {"slash in slug", [](PublicShareMailJob& j) { j.slug = "a/b"; },
       "public share mail address is invalid"},
      {"v1 without token", [](PublicShareMailJob& j) { j.schema = std::string(kPublicShareMailSchemaV1); },
       "public share mail address is invalid"},
      {"kind", [](PublicShareMailJob& j) { j.kind = "upload"; }, "public share mail kind is invalid"},
      {"short code", [](PublicShareMailJob& j) {
         // Seven digits, one fewer than in the accepted case.
         j.kind = "otp";
         j.code = "1234567";
         j.expires_at = T(60);
       }, "public share OTP mail is invalid"},
      {"state", [](PublicShareMailJob& j) { j.state = "failed"; }, "public share mail state is invalid"},
      {"sending without lease", [](PublicShareMailJob& j) {
         // The attempt id is filled in so that the absent lease_until is what fails.
         j.state = "sending";
         j.attempt_id = "a";
       }, "public share mail lease is invalid"},
      {"pending with lease", [](PublicShareMailJob& j) { j.lease_until = T(1); },
       "pending public share mail has a lease"},
  };
  for (const Case& c : cases) {
    PublicShareMailJob j = Job(1);
    c.change(j);
    EXPECT_EQ(validatePublicShareMail(j).text(), c.error) << c.name;
  }
}

// A digest taken from a pending job has to match the one in its sent receipt, although claiming
// changed state, attempt_id and lease_until in between. Those fields and created_at are therefore
// left out, while the mail's own content counts.
TEST(PublicShareMailRecordTest, DigestIgnoresDeliveryStateOnly) {
  PublicShareMailJob a = Job(1);
  PublicShareMailJob b = a;
  b.state = "sending";
  b.attempt_id = "x";
  b.lease_until = T(5);
  b.created_at = T(9);
  EXPECT_EQ(publicShareMailDigest(a), publicShareMailDigest(b));
  EXPECT_EQ(publicShareMailDigest(a).size(), 64u);
  b.invitation = "other";
  EXPECT_NE(publicShareMailDigest(a), publicShareMailDigest(b));
}

TEST_F(PublicShareOutboxTest, ClaimTakesNameOrderAndHonoursLeases) {
  EXPECT_FALSE(Claim(T(0)).claimed);  // no outbox yet
  // A relative root is an error, unlike the absent directory above, which merely yields no claim.
  PublicShareOutbox relative;
  relative.Root = "rel";
  EXPECT_EQ(relative.Claim(T(0), kLease).error().text(),
            "public share outbox claim is incomplete");
  // Written in reverse, so claiming Id(1) first shows that names decide and not the order of
  // creation.
  Put(Job(2));
  Put(Job(1));
  const PublicShareClaim first = Claim(T(0));
  ASSERT_TRUE(first.claimed);
  EXPECT_EQ(first.job.message_id, Id(1));
  EXPECT_EQ(first.job.lease_until, T(300));
  // The claim is already on disk when it is returned, lease and attempt id included, so another
  // claimer reading the file sees it.
  EXPECT_EQ(Stored(1), first.job);
  // A live lease is passed over; once it ran out the job is claimed afresh.
  EXPECT_EQ(Claim(T(299)).job.message_id, Id(2));
  // lease_until is the first moment the lease no longer covers: job 1 is still held at T(299) and
  // free at T(300). Job 2, claimed at T(299), is held until T(599), so it does not compete here.
  const PublicShareClaim again = Claim(T(300));
  ASSERT_TRUE(again.claimed);
  EXPECT_EQ(again.job.message_id, Id(1));
  EXPECT_NE(again.job.attempt_id, first.job.attempt_id);
  // The first attempt lost the job and cannot record its outcome.
  EXPECT_TRUE(outbox.finish(Id(1), first.job.attempt_id, PublicShareMailOutcome::kSent)
                  .is(ErrPublicShareMailStale));
  EXPECT_EQ(Stored(1), again.job);
}

TEST_F(PublicShareOutboxTest, FinishOutcomes) {
  // Job 1 carries a resend id because its delivery is expected to leave a receipt under sent/.
  PublicShareMailJob resend = Job(1);
  resend.resend_operation_id = Id(9);
  Put(resend);
  Put(Job(2));
  Put(Job(3));
  // Three claims at the same moment return jobs 1, 2 and 3 in name order, since each lease hides
  // its job from the next call.
  const PublicShareClaim a = Claim(T(0));
  const PublicShareClaim b = Claim(T(0));
  const PublicShareClaim c = Claim(T(0));
  ASSERT_TRUE(a.claimed && b.claimed && c.claimed);
  EXPECT_EQ(outbox.finish("nope", "x", PublicShareMailOutcome::kSent).text(),
            "public share mail completion is invalid");

  ASSERT_FALSE(outbox.finish(Id(1), a.job.attempt_id, PublicShareMailOutcome::kSent));
  EXPECT_FALSE(std::filesystem::exists(PathOf(Id(1))));
  // The expected digest comes from the job as it was before the claim. The exact text also pins
  // the indented layout of the receipt.
  EXPECT_EQ(ReadText(outbox.Root + "/sent/" + Id(1) + ".json"),
            "{\n  \"digest\": \"" + publicShareMailDigest(resend) + "\"\n}\n");

  // kPending hands the job back: the file equals the original again, so state, attempt and lease
  // are all reset and it can be claimed anew.
  ASSERT_FALSE(outbox.finish(Id(2), b.job.attempt_id, PublicShareMailOutcome::kPending));
  EXPECT_EQ(Stored(2), Job(2));

  // A dropped job disappears like a sent one but leaves no receipt.
  ASSERT_FALSE(outbox.finish(Id(3), c.job.attempt_id, PublicShareMailOutcome::kDropped));
  EXPECT_FALSE(std::filesystem::exists(PathOf(Id(3))));
  EXPECT_FALSE(std::filesystem::exists(outbox.Root + "/sent/" + Id(3) + ".json"));
}

TEST_F(PublicShareOutboxTest, ResendReceipts) {
  PublicShareMailJob done = Job(1);
  done.resend_operation_id = Id(9);
  PublicShareMailJob other = Job(2);
  other.resend_operation_id = Id(9);
  Put(done);
  std::filesystem::create_directories(outbox.Root + "/sent");
  // Compact JSON, unlike the indented form finish writes, so the receipt has to be parsed and not
  // compared as text.
  ASSERT_TRUE(WriteText(outbox.Root + "/sent/" + Id(1) + ".json",
                        "{\"digest\":\"" + publicShareMailDigest(done) + "\"}"));
  // The same mail was delivered already: removed without a mail.
  EXPECT_FALSE(Claim(T(0)).claimed);
  EXPECT_FALSE(std::filesystem::exists(PathOf(Id(1))));

  Put(other);
  // A well-formed digest that belongs to different content: same message id, other mail. That is a
  // conflict and not a repeat, so the job must stay on disk.
  ASSERT_TRUE(WriteText(outbox.Root + "/sent/" + Id(2) + ".json",
                        "{\"digest\":\"" + std::string(64, 'a') + "\"}"));
  EXPECT_EQ(outbox.Claim(T(0), kLease).error().text(),
            "public share resend conflicts with completed mail");
  EXPECT_EQ(Stored(2), other);
}

TEST_F(PublicShareOutboxTest, InvalidJobsArePassedOverUntouched) {
  Put(Job(3));
  ASSERT_TRUE(WriteText(PathOf(Id(1)), "{\"schema\":\"torvex.public-share-mail/v9\"}"));
  ASSERT_TRUE(WriteText(PathOf(Id(2)), "not json"));
  // A directory whose name ends in .json is neither a job nor reported among the invalid ones.
  std::filesystem::create_directories(outbox.Root + "/sub.json");
  const PublicShareClaim c = Claim(T(0));
  ASSERT_TRUE(c.claimed);
  EXPECT_EQ(c.job.message_id, Id(3));
  EXPECT_EQ(c.invalid, (std::vector<std::string>{Id(1) + ".json", Id(2) + ".json"}));
  EXPECT_EQ(ReadText(PathOf(Id(2))), "not json");
  EXPECT_TRUE(outbox.load(PathOf(Id(1))).error().is(ErrPublicShareMailJobInvalid));
}

TEST_F(PublicShareOutboxTest, ScopePassesOverAndLooksWithoutClaiming) {
  Put(Job(1));
  Put(Job(2));
  ChannelMailClaimScope scope;
  scope.passed_over = {Id(1)};
  // A look reports claimed and the job it would take, but leaves the file pending.
  scope.look_only = true;
  const PublicShareClaim look = Claim(T(0), scope);
  ASSERT_TRUE(look.claimed);
  EXPECT_EQ(look.job.message_id, Id(2));
  EXPECT_EQ(Stored(2), Job(2));  // nothing written
  scope.passed_over.insert(Id(2));
  EXPECT_FALSE(Claim(T(0), scope).claimed);
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ is kept apart from an empty one, because the two can select different zones.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// Rendering accepts a job that is being sent, so this adds the attempt and lease that validation
// demands for that state.
PublicShareMailJob Sending(PublicShareMailJob j) {
  j.state = "sending";
  j.attempt_id = "a";
  j.lease_until = T(300);
  return j;
}

TEST_F(RenderTest, Refusals) {
  const PublicShareMailJob ok = Sending(Job(1));
  struct Case {
    const char* from;
    const char* domain;
    const char* url;
    PublicShareMailJob job;
    const char* error;
  };
  // Every row spoils one argument and keeps the others acceptable: a pending job, a sender with a
  // display name, a domain with a space, a plain http base, and a base without a host.
  const std::vector<Case> cases = {
      {"t@mail.example", "mail.example", "https://s.example/", Job(1), "public share mail job is invalid"},
      {"Torvex <t@x>", "mail.example", "https://s.example/", ok, "public share SMTP from is invalid"},
      {"t@mail.example", "a b", "https://s.example/", ok, "public share message ID domain is invalid"},
      {"t@mail.example", "mail.example", "http://s.example/", ok, "public share base URL is invalid"},
      {"t@mail.example", "mail.example", "https:///x", ok, "public share base URL is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderPublicShareMail(c.from, c.domain, c.url, c.job).error().text(), c.error)
        << c.error;
  }
}

// Warsaw is two hours ahead of UTC in July, so 10:15:30Z has to appear as 12:15:30 CEST. The
// code's leading zero must survive, which shows it is handled as text.
TEST_F(RenderTest, OtpExpiryInTheLocalZone) {
  PublicShareMailJob j = Job(1);
  j.kind = "otp";
  j.code = "01234567";
  j.expires_at = *base::ParseRFC3339("2026-07-01T10:15:30Z");
  ::setenv("TZ", "Europe/Warsaw", 1);
  ::tzset();
  base::Result<std::string> m =
      RenderPublicShareMail("t@mail.example", "mail.example", "https://s.example/", Sending(j));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->ends_with("Jednorazowy kod Torvex:\r\n\r\n01234567\r\n\r\nKod wygasa o 12:15:30 CEST.\r\n"))
      << *m;
  // The job still holds an invitation from Job(1), yet an OTP mail must not carry its link.
  EXPECT_EQ(m->find("invite="), std::string::npos);
}

}  // namespace
}  // namespace torvex::repoworker
