// Queueing into both channel outboxes, each job then read by the claim.
#include "pkg/repoworker/channel_mail_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"

namespace torvex::repoworker {
namespace {

namespace channel = publicshares::channel;
namespace fs = std::filesystem;

constexpr const char* kChannel = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kResend = "eeeeeeee-0000-4000-8000-000000000009";
constexpr const char* kEpoch = "eeeeeeee-0000-4000-8000-000000000001";
constexpr auto kLease = std::chrono::seconds(300);

// Times are offsets in seconds from one fixed instant, so T(610) is ten minutes after T(10).
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// The message is a parameter because it changes a mail's content but not its id, which is what the
// conflict tests need. The angle brackets in the default show that the text is stored and read
// back unchanged.
channel::Record Share(const std::string& message = "Hi <all>") {
  channel::Record r;
  r.ChannelID = kChannel;
  r.Alias = "kasia";
  r.Slug = "zdjecia";
  // The manifest has to hold a value before the next line reaches into it.
  r.Manifest = publicshares::manifest::Share{};
  r.Manifest->InvitationMessage = message;
  return r;
}

channel::UploadRecord Upload() {
  channel::UploadRecord r;
  r.ChannelID = kChannel;
  r.Alias = "kasia";
  r.Slug = "skrzynka";
  r.Manifest = publicshares::manifest::Upload{};
  r.Manifest->InvitationMessage = "Send files";
  return r;
}

// The id as the format defines it, computed here from its input.
std::string IDOf(const std::string& input) {
  return base::NewSha1Uuid(base::kNamespaceOid, base::AsBytes(base::Sha256(input))).to_string();
}

// Both outboxes live side by side under one temporary directory and read the same clock. A test
// moves time for both by assigning now_.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-queue-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    shares.Root = dir_ + "/outbox";
    // Captures the fixture, not the current value, so a later change of now_ is seen by the next
    // call.
    shares.Now = [this] { return now_; };
    uploads.Root = dir_ + "/upload-outbox";
    uploads.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Names of the job files directly under `root`. The .lock file and the sent directory with its
  // receipts do not count. Sorted, because directory iteration has no defined order.
  std::vector<std::string> Jobs(const std::string& root) const {
    std::vector<std::string> names;
    // The root is not created by SetUp, and iterating a missing directory would throw.
    if (!fs::exists(root)) return names;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.is_regular_file() && e.path().extension() == ".json") {
        names.push_back(e.path().filename());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  base::Time now_ = T(0);
  PublicShareOutbox shares;
  UploadChannelOutbox uploads;
};

TEST_F(QueueTest, MessageIDForms) {
  // Built by length, since a "\0" literal converted to a string would be empty and the separator
  // would vanish.
  const std::string nul(1, '\0');
  EXPECT_EQ(publicShareInvitationMessageID(kChannel, "a@x.org", "tok"),
            IDOf(std::string(kChannel) + nul + "a@x.org" + nul + "tok"));
  EXPECT_EQ(uploadInvitationMessageID(kChannel, "a@x.org", "tok"),
            IDOf(std::string(kChannel) + nul + "upload" + nul + "a@x.org" + nul + "tok"));
  EXPECT_EQ(resendMessageID(kChannel, kResend, "a@x.org"),
            IDOf(std::string(kChannel) + nul + "resend" + nul + kResend + nul + "a@x.org"));
  EXPECT_EQ(recipientCodeMessageID(kChannel, kEpoch, "a@x.org"),
            IDOf(std::string(kChannel) + nul + "otp" + nul + kEpoch + nul + "a@x.org"));
  // Two resends, and an issue against a resend of the same token, differ.
  EXPECT_NE(resendMessageID(kChannel, kResend, "a@x.org"),
            resendMessageID(kChannel, kEpoch, "a@x.org"));
  EXPECT_NE(publicShareInvitationMessageID(kChannel, "a@x.org", "tok"),
            resendMessageID(kChannel, kResend, "a@x.org"));
}

TEST_F(QueueTest, InvitationsAreQueuedOnceAndClaimed) {
  // The first address has outer spaces and capitals in its domain. The id and the stored address
  // below expect the spaces gone and the domain in lower case, with the capital in "Ann" kept.
  const std::vector<channel::Delivery> deliveries{{" Ann@Example.ORG ", "tok-a"},
                                                  {"bob@example.org", "tok-b"}};
  // An error converts to true, so ASSERT_FALSE means that the delivery succeeded.
  ASSERT_FALSE(shares.DeliverPublicShareTokens(base::Background(), Share(), deliveries));
  const std::string ann = publicShareInvitationMessageID(kChannel, "Ann@example.org", "tok-a");
  EXPECT_EQ(Jobs(shares.Root).size(), 2u);
  base::Result<PublicShareMailJob> job = shares.load(shares.Root + "/" + ann + ".json");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->delivery_address, "Ann@example.org");
  EXPECT_EQ(job->invitation_message, "Hi <all>");
  EXPECT_EQ(job->kind, "invitation");
  EXPECT_EQ(job->state, "pending");
  EXPECT_EQ(job->created_at, T(0));

  // Claimed ("sending"): the same delivery again touches nothing.
  base::Result<PublicShareClaim> claim = shares.Claim(T(1), kLease);
  ASSERT_TRUE(claim && claim->claimed);
  const std::string path = shares.Root + "/" + claim->job.message_id + ".json";
  const std::string before = base::testing::ReadText(path);
  // The clock moves before the second delivery, so a job rewritten with a new creation time would
  // show up as changed bytes.
  now_ = T(50);
  ASSERT_FALSE(shares.DeliverPublicShareTokens(base::Background(), Share(), deliveries));
  EXPECT_EQ(base::testing::ReadText(path), before);
  EXPECT_EQ(Jobs(shares.Root).size(), 2u);

  // The same id with another message conflicts; the clock does not matter.
  EXPECT_EQ(shares.DeliverPublicShareTokens(base::Background(), Share("Other"), deliveries).text(),
            "public share mail job conflicts");
  EXPECT_EQ(shares.DeliverPublicShareTokens(base::Background(), Share(), {{"x@@y", "t"}}).text(),
            "public share delivery is invalid");
  EXPECT_EQ(shares.DeliverPublicShareTokens(base::Background(), Share(), {{"x@y.org", ""}}).text(),
            "public share delivery is invalid");
  PublicShareOutbox relative;
  relative.Root = "outbox";
  EXPECT_EQ(relative.DeliverPublicShareTokens(base::Background(), Share(), deliveries).text(),
            "public share outbox root must be absolute");
}

// Deliveries are queued one after another without rollback: the first stays queued, the second is
// refused and the third is not reached.
TEST_F(QueueTest, ABatchStopsAtItsFirstBadDelivery) {
  EXPECT_FALSE(shares
                   .DeliverPublicShareTokens(base::Background(), Share(),
                                             {{"a@x.org", "t1"}, {"bad", "t2"}, {"c@x.org", "t3"}})
                   .ok());
  EXPECT_EQ(Jobs(shares.Root),
            std::vector<std::string>{publicShareInvitationMessageID(kChannel, "a@x.org", "t1") +
                                     ".json"});
}

// Follows one resend through queue, claim and finish, then queues it again to meet the receipt
// left behind.
TEST_F(QueueTest, ResendsMeetTheirReceipts) {
  channel::Record resend = Share();
  resend.MailOperationID = kResend;
  ASSERT_FALSE(shares.DeliverPublicShareTokens(base::Background(), resend, {{"a@x.org", "t1"}}));
  const std::string id = resendMessageID(kChannel, kResend, "a@x.org");
  base::Result<PublicShareClaim> claim = shares.Claim(T(1), kLease);
  ASSERT_TRUE(claim && claim->claimed);
  EXPECT_EQ(claim->job.resend_operation_id, kResend);
  // Finishing names the attempt that the claim handed out. The job file is gone afterwards, and
  // the receipt is what the later deliveries are checked against.
  ASSERT_FALSE(shares.finish(id, claim->job.attempt_id, PublicShareMailOutcome::kSent));
  EXPECT_TRUE(Jobs(shares.Root).empty());
  // Sent: queueing it again is a no-op.
  ASSERT_FALSE(shares.DeliverPublicShareTokens(base::Background(), resend, {{"a@x.org", "t1"}}));
  EXPECT_TRUE(Jobs(shares.Root).empty());
  // The message is not part of the resend id, so the changed mail finds the same receipt, whose
  // digest no longer matches.
  resend.Manifest->InvitationMessage = "changed";
  EXPECT_EQ(shares.DeliverPublicShareTokens(base::Background(), resend, {{"a@x.org", "t1"}}).text(),
            "public share resend conflicts with completed mail");
}

TEST_F(QueueTest, RecipientCodes) {
  const channel::Record share = Share();
  // The epoch comes last with a default, so that one case below can replace it alone.
  auto deliver = [&](std::string_view code, base::Time activated, base::Time expires,
                     std::string_view epoch = kEpoch) {
    return shares.DeliverRecipientOTP(share, "Guest@Example.org", "invitation-token", epoch, code,
                                      activated, expires);
  };
  // Activation is T(10) while the outbox clock stands at T(0). The created_at check below thus
  // proves that the job takes its time from the activation.
  ASSERT_FALSE(deliver("12345678", T(10), T(610)));
  ASSERT_FALSE(deliver("12345678", T(10), T(610)));  // the same code twice: one job
  const std::string id = recipientCodeMessageID(kChannel, kEpoch, "Guest@example.org");
  EXPECT_EQ(Jobs(shares.Root), std::vector<std::string>{id + ".json"});
  base::Result<PublicShareMailJob> job = shares.load(shares.Root + "/" + id + ".json");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->kind, "otp");
  EXPECT_EQ(job->code, "12345678");
  EXPECT_EQ(job->created_at, T(10));
  EXPECT_EQ(job->expires_at, T(610));
  EXPECT_EQ(job->invitation_message, "");
  // Another code in the same epoch is another mail under the same id.
  EXPECT_EQ(deliver("87654321", T(10), T(610)).text(), "public share mail job conflicts");
  // In order: seven digits instead of eight, a letter after seven digits, an expiry equal to the
  // activation, and an unset activation time.
  for (const auto& [code, activated, expires] :
       std::vector<std::tuple<std::string, base::Time, base::Time>>{
           {"1234567", T(10), T(610)}, {"1234567a", T(10), T(610)},
           {"12345678", T(10), T(10)}, {"12345678", base::Time(), T(10)}}) {
    EXPECT_EQ(deliver(code, activated, expires).text(), "public share OTP delivery is invalid");
  }
  EXPECT_EQ(deliver("12345678", T(10), T(610), "epoch").text(),
            "public share OTP epoch is invalid");
}

TEST_F(QueueTest, UploadInvitations) {
  // A clock value other than the fixture's start, so created_at can be traced to the outbox clock
  // at queueing.
  now_ = T(7);
  ASSERT_FALSE(uploads.DeliverUploadTokens(base::Background(), Upload(),
                                           {{"a@x.org", "t1"}, {"b@x.org", "t2"}}));
  EXPECT_EQ(Jobs(uploads.Root).size(), 2u);
  // Jobs are claimed in order of file name, and the names are hashes, so either of the two mails
  // may come first. The checks below therefore use the address and token of the claimed job.
  base::Result<UploadChannelClaim> claim = uploads.Claim(T(8), kLease);
  ASSERT_TRUE(claim && claim->found);
  EXPECT_EQ(claim->job.created_at, T(7));
  EXPECT_EQ(claim->job.invitation_message, "Send files");
  EXPECT_EQ(claim->job.message_id, uploadInvitationMessageID(kChannel, claim->job.delivery_address,
                                                             claim->job.invitation));
  // Failed for good: an identical delivery does not bring it back.
  ASSERT_FALSE(uploads.MarkRejected(claim->job.message_id, claim->job.attempt_id));
  const channel::Delivery again{claim->job.delivery_address, claim->job.invitation};
  ASSERT_FALSE(uploads.DeliverUploadTokens(base::Background(), Upload(), {again}));
  base::Result<UploadChannelMailJob> failed = decodeUploadChannelMail(
      base::testing::ReadText(uploads.Root + "/" + claim->job.message_id + ".json"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, "failed");
  // Two jobs count as the same mail when just their state differs, but not when their message
  // does. Queueing relies on this to leave a claimed or failed job alone and still notice changed
  // content.
  UploadChannelMailJob copy = *failed;
  copy.state = "pending";
  EXPECT_TRUE(sameUploadMail(copy, *failed));
  copy.invitation_message = "other";
  EXPECT_FALSE(sameUploadMail(copy, *failed));
  channel::UploadRecord changed = Upload();
  changed.Manifest->InvitationMessage = "other";
  EXPECT_EQ(uploads.DeliverUploadTokens(base::Background(), changed, {again}).text(),
            "upload channel mail job conflicts");
  EXPECT_EQ(uploads.DeliverUploadTokens(base::Background(), Upload(), {{"a@x.org", ""}}).text(),
            "upload channel delivery is invalid");
  // The delivery list is empty, so this shows that the root is checked even when there is nothing
  // to queue.
  EXPECT_EQ(UploadChannelOutbox("rel").DeliverUploadTokens(base::Background(), Upload(), {}).text(),
            "upload channel outbox root must be absolute");
  // A stored job that does not decode.
  const std::string broken = uploadInvitationMessageID(kChannel, "c@x.org", "t3");
  // The broken file must carry the very id that the next delivery computes, otherwise queueing
  // would not read it and would write a new job beside it.
  ASSERT_TRUE(base::testing::WriteText(uploads.Root + "/" + broken + ".json", "{", 0600));
  EXPECT_EQ(uploads.DeliverUploadTokens(base::Background(), Upload(), {{"c@x.org", "t3"}}).text(),
            "stored upload channel mail job is invalid");
}

// The same path as for public shares, with a changed token in place of a changed message.
TEST_F(QueueTest, UploadResendReceipts) {
  channel::UploadRecord resend = Upload();
  resend.MailOperationID = kResend;
  ASSERT_FALSE(uploads.DeliverUploadTokens(base::Background(), resend, {{"a@x.org", "t1"}}));
  base::Result<UploadChannelClaim> claim = uploads.Claim(T(1), kLease);
  ASSERT_TRUE(claim && claim->found);
  ASSERT_FALSE(uploads.MarkSent(claim->job.message_id, claim->job.attempt_id));
  ASSERT_FALSE(uploads.DeliverUploadTokens(base::Background(), resend, {{"a@x.org", "t1"}}));
  EXPECT_TRUE(Jobs(uploads.Root).empty());
  // The token "t9" is absent from the resend id but counts in the digest, so the call finds the
  // receipt of "t1" and reports a conflict.
  EXPECT_EQ(uploads.DeliverUploadTokens(base::Background(), resend, {{"a@x.org", "t9"}}).text(),
            "upload channel resend conflicts with completed mail");
}

}  // namespace
}  // namespace torvex::repoworker
