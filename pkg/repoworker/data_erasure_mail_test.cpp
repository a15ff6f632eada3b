/*
 * Runs the completion notice through a real store in a temporary directory, with a clock the tests
 * move by hand. The fixture takes a request as far as "awaiting_backup_retention"; each store test
 * then completes it, claims and marks the job, and reads both files back to see what was kept or
 * scrubbed. Interrupted runs are imitated by removing or rewriting the job file between calls.
 * Rendering refusals are tested on a job built in memory.
 */
#include "pkg/repoworker/data_erasure_mail.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/data_erasure.hpp"

namespace torvex::repoworker {
namespace {

constexpr const char* kOp = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr const char* kRealm = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";
// Shared by the claims below; a "sending" job is taken back once it is 300 seconds old.
constexpr auto kStale = std::chrono::seconds(300);

// Dereferences the parse result unchecked, so pass only valid RFC 3339 literals.
base::Time at(const char* text) { return *base::ParseRFC3339(text); }

class DataErasureMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("data-erasure-mail-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // This directory does not exist yet; Accept creates it.
    store_.Root = dir_ + "/data-erasure";
    // The lambda reads now_ through the fixture at each call, so assigning now_ moves the store's
    // clock.
    store_.Now = [this] { return now_; };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A request whose active data is gone, as the removal leaves it.
  void Awaiting() {
    RealmRemovalRecord r;
    r.operation_id = kOp;
    r.realm_id = kRealm;
    r.request.erasure_requested = true;
    r.request.notification_email = "Owner@Example.com";
    r.confirmed_at = at("2026-01-31T08:00:00Z");
    ASSERT_TRUE(store_.Accept(r, 30));
    ASSERT_TRUE(store_.MarkActiveDataDeleted(kOp));
  }
  std::string JobPath() const { return store_.Root + "/outbox/" + kOp + ".json"; }
  // Reads the file itself and dereferences the result, so it needs a valid job on disk.
  DataErasureMailJob Job() const {
    return *decodeDataErasureMail(base::testing::ReadText(JobPath()));
  }
  DataErasureRecord Request() const { return *store_.load(kOp); }

  std::string dir_;
  base::Time now_ = at("2026-02-01T00:00:00Z");
  DataErasureStore store_;
};

TEST_F(DataErasureMailTest, CompletionQueuesOneNoticeAndQueuedScrubsTheAddress) {
  Awaiting();
  // The half second must survive in completed_at and created_at, while the mail's Date header
  // shows whole seconds, 12:00:00.
  now_ = at("2026-02-10T12:00:00.5Z");
  base::Result<DataErasureRecord> done = store_.Complete(kOp, false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "completed");
  EXPECT_EQ(done->completed_at, now_);
  // Comparing the full text fixes the member order and shows that the empty members, such as
  // attempt_id and queued_at, are left out.
  EXPECT_EQ(base::testing::ReadText(JobPath()),
            "{\n"
            "  \"schema\": \"torvex.data-erasure-mail/v1\",\n"
            "  \"message_id\": \"" + dataErasureMailID(kOp) + "\",\n"
            "  \"operation_id\": \"" + std::string(kOp) + "\",\n"
            "  \"delivery_address\": \"Owner@example.com\",\n"
            "  \"final_state\": \"completed\",\n"
            "  \"delivery_state\": \"pending\",\n"
            "  \"created_at\": \"2026-02-10T12:00:00.5Z\"\n"
            "}\n");

  base::Result<DataErasureMailJob> job = store_.ClaimPendingMail(kStale);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->delivery_state, "sending");
  // The capitals in the sender's domain and the spaces and capitals in the message id domain are
  // there to be normalised; the expected text has "mail.example" in both places.
  base::Result<std::string> mail = RenderDataErasureCompletionMail("torvex@Mail.Example", " Mail.EXAMPLE ", *job);
  ASSERT_TRUE(mail) << mail.error().text();
  EXPECT_EQ(*mail,
            "From: Torvex <torvex@mail.example>\r\n"
            "To: <Owner@example.com>\r\n"
            "Date: Tue, 10 Feb 2026 12:00:00 +0000\r\n"
            "Message-ID: <" + dataErasureMailID(kOp) + "@mail.example>\r\n"
            "Subject: Torvex data-erasure request completed\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "The data-erasure request has been completed.\r\n"
            "\r\n"
            "Operation: " + std::string(kOp) + "\r\n");

  // A base::Error tests true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(store_.markMail(kOp, job->attempt_id, "", false, true));
  EXPECT_EQ(Job().delivery_state, "queued");
  EXPECT_EQ(Job().delivery_address, "");
  EXPECT_EQ(Job().queued_at, now_);
  EXPECT_EQ(Request().notification_email, "");
  // Marking again only re-checks the scrub; nothing else is pending.
  EXPECT_FALSE(store_.markMail(kOp, job->attempt_id, "", false, true));
  EXPECT_TRUE(store_.ClaimPendingMail(kStale).error().is(base::ErrNotExist));
}

TEST_F(DataErasureMailTest, CompleteStates) {
  Awaiting();
  // Not yet awaiting backup retention.
  DataErasureStore early = store_;
  // A separate root lets the same operation id exist in a second store, where the request stays
  // "requested" and cannot be completed.
  early.Root = dir_ + "/other";
  RealmRemovalRecord r;
  r.operation_id = kOp;
  r.realm_id = kRealm;
  r.request.erasure_requested = true;
  r.request.notification_email = "a@example.com";
  r.confirmed_at = at("2026-01-31T08:00:00Z");
  ASSERT_TRUE(early.Accept(r, 30));
  EXPECT_EQ(early.Complete(kOp, false).error().text(),
            "data erasure request is not awaiting backup retention");
  EXPECT_EQ(store_.Complete("x", false).error().text(), "data erasure operation_id must be UUID");

  base::Result<DataErasureRecord> first = store_.Complete(kOp, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "partially_retained");
  EXPECT_EQ(Job().final_state, "partially_retained");
  // Moves the clock so that a second run which stamped the time again would show in the comparison
  // below.
  now_ = now_.add(std::chrono::hours(1));
  base::Result<DataErasureRecord> again = store_.Complete(kOp, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->completed_at, first->completed_at);
  // The request is already "partially_retained"; a repeat is accepted only for that same outcome.
  EXPECT_EQ(store_.Complete(kOp, false).error().text(),
            "data erasure request is not awaiting backup retention");

  // Interrupted before the job was written: the next run writes it.
  std::filesystem::remove(JobPath());
  ASSERT_TRUE(store_.Complete(kOp, true));
  // The clock is now an hour past the first completion, so equality proves that the time came from
  // the record.
  EXPECT_EQ(Job().created_at, *first->completed_at);
}

TEST_F(DataErasureMailTest, FailedAttempts) {
  Awaiting();
  ASSERT_TRUE(store_.Complete(kOp, false));
  base::Result<DataErasureMailJob> a = store_.ClaimPendingMail(kStale);
  ASSERT_TRUE(a);
  // The refused report leaves the job "sending", which is why the real attempt id still works in
  // the next step.
  EXPECT_EQ(store_.markMail(kOp, "other", "x", false, false).text(),
            "data erasure mail attempt mismatch");
  // A temporary failure: the reason is stored without its outer space and line ending, and the job
  // can be claimed again at once.
  ASSERT_FALSE(store_.markMail(kOp, a->attempt_id, " 451 later\r\n", false, false));
  EXPECT_EQ(Job().delivery_state, "pending");
  EXPECT_EQ(Job().last_error, "451 later");
  // The address must outlast a temporary failure, or the next claim would refuse the job.
  EXPECT_EQ(Request().notification_email, "Owner@example.com");

  base::Result<DataErasureMailJob> b = store_.ClaimPendingMail(kStale);
  ASSERT_TRUE(b);
  // Abandoned: kept at 299 s, taken back at 300 s.
  now_ = now_.add(std::chrono::seconds(299));
  EXPECT_TRUE(store_.ClaimPendingMail(kStale).error().is(base::ErrNotExist));
  now_ = now_.add(std::chrono::seconds(1));
  base::Result<DataErasureMailJob> c = store_.ClaimPendingMail(kStale);
  ASSERT_TRUE(c);
  // A new attempt id is what shuts out a late report from the abandoned attempt.
  EXPECT_NE(c->attempt_id, b->attempt_id);

  // A permanent failure with a reason of 300 characters, of which 240 are kept. Both copies of the
  // address go, as they do after success.
  ASSERT_FALSE(store_.markMail(kOp, c->attempt_id, std::string(300, 'x'), true, false));
  EXPECT_EQ(Job().delivery_state, "failed");
  EXPECT_EQ(Job().last_error, std::string(240, 'x'));
  EXPECT_EQ(Job().delivery_address, "");
  EXPECT_EQ(Request().notification_email, "");
}

// A crash after the outcome was written but before the request was scrubbed:
// the next claim finishes the scrub instead of failing on the mismatch.
TEST_F(DataErasureMailTest, ClaimFinishesAnInterruptedScrub) {
  for (const char* state : {"queued", "failed"}) {
    // Each round needs a new request, because the claim in the previous round scrubbed the old
    // one.
    std::filesystem::remove_all(store_.Root);
    Awaiting();
    ASSERT_TRUE(store_.Complete(kOp, false));
    DataErasureMailJob job = Job();
    job.delivery_state = state;
    job.delivery_address.clear();
    ASSERT_FALSE(atomicJSON(JobPath(), job));  // the first write only
    // Confirms the interrupted condition before the claim: the job is finished, yet the request
    // still has its address.
    ASSERT_EQ(Request().notification_email, "Owner@example.com");
    EXPECT_TRUE(store_.ClaimPendingMail(kStale).error().is(base::ErrNotExist)) << state;
    EXPECT_EQ(Request().notification_email, "") << state;
    // The claim repairs the request only; the finished job must come through unchanged.
    EXPECT_EQ(Job(), job) << state;
  }
}

TEST_F(DataErasureMailTest, ClaimRefusesJobsNotBoundToTheirRequest) {
  Awaiting();
  ASSERT_TRUE(store_.Complete(kOp, false));
  // Each case starts from this copy and alters one member, so the expected error can come only
  // from that change.
  const DataErasureMailJob good = Job();
  struct Case {
    const char* name;
    std::function<void(DataErasureMailJob&)> change;
    const char* error;
  };
  // The expected texts follow the order of checks in the claim: decoding, then the binding to the
  // request, then the recipient. The altered message id is itself a well-formed UUID, so it fails
  // for not being the derived one.
  const std::vector<Case> cases = {
      {"schema", [](DataErasureMailJob& j) { j.schema = "x"; }, "data erasure mail record is invalid"},
      {"final state", [](DataErasureMailJob& j) { j.final_state = "partially_retained"; },
       "data erasure mail is not bound to a completed request"},
      {"message id", [](DataErasureMailJob& j) { j.message_id = kRealm; },
       "data erasure mail is not bound to a completed request"},
      {"recipient", [](DataErasureMailJob& j) { j.delivery_address = "x@example.com"; },
       "data erasure mail recipient does not match request"},
  };
  for (const Case& c : cases) {
    DataErasureMailJob j = good;
    c.change(j);
    // Overwrites the previous case's job. A refused claim returns before it writes, so the request
    // stays the same for all cases.
    ASSERT_FALSE(atomicJSON(JobPath(), j));
    EXPECT_EQ(store_.ClaimPendingMail(kStale).error().text(), c.error) << c.name;
  }
}

TEST(DataErasureRenderTest, Refusals) {
  // The schema is left empty because rendering does not look at it.
  DataErasureMailJob j;
  j.message_id = "m";
  j.operation_id = kOp;
  j.delivery_address = "a@example.com";
  j.final_state = "partially_retained";
  j.delivery_state = "pending";
  EXPECT_EQ(RenderDataErasureCompletionMail("t@example.com", "d", j).error().text(),
            "data erasure mail job is not claimable");
  j.delivery_state = "sending";
  base::Result<std::string> m = RenderDataErasureCompletionMail("t@example.com", "d", j);
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("\r\n\r\nThe active-data erasure is complete. Some records remain retained under "
                    "the server retention policy.\r\n\r\nOperation: "),
            std::string::npos);
  // A real request state, but not one an erasure can end in, so the renderer has no text for it.
  j.final_state = "requested";
  EXPECT_EQ(RenderDataErasureCompletionMail("t@example.com", "d", j).error().text(),
            "data erasure mail has invalid final state");
  j.final_state = "completed";
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(RenderDataErasureCompletionMail("bad", "d", j).error().text().rfind("SMTP from: ", 0), 0u);
  EXPECT_EQ(RenderDataErasureCompletionMail("t@example.com", "a@b", j).error().text(),
            "invalid mail message_id_domain");
}

}  // namespace
}  // namespace torvex::repoworker
