/*
 * Exercises the removal store against real files in a temporary directory and a clock the tests
 * move by hand. A removal begins as a record plus a pending mail job. From there the tests follow
 * two paths, the code through Confirm and Advance to completion, and the mail through
 * ClaimPendingMail and markMail, and check that both files agree after each outcome. Policy
 * removals, which skip the code and the mail, and the rendered message text are covered at the
 * end. Many checks compare stored file text byte for byte, so an operation that should change
 * nothing must not rewrite a file differently.
 */
#include "pkg/repoworker/realm_removal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/authority.hpp"

namespace torvex::repoworker {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;

// Claims and listings go by name, so the first digit matters: kOp (1...) sorts before kOp2 (2...).
constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOp2 = "21111111-2222-4333-8444-555555555555";
constexpr std::string_view kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Also serves as a repository id and as a second realm, since the store asks only for a UUID in
// those places.
constexpr std::string_view kClient = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The store and its clock for one test. Time stands still unless a test changes now_, so expected
// times can be compared exactly.
class RealmRemovalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // dir_ is still empty when SetUp could not make the directory; TearDown runs even then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("realm-removal-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // The directory is named here but not created; IncompleteStoreTouchesNothing depends on its
    // absence before the first successful call.
    store_.Root = dir_ + "/realm-removals";
    // 32 bytes is the shortest pepper the store accepts.
    store_.OTPPepper = std::string(32, 'p');
    store_.TTL = std::chrono::hours(1);
    store_.Attempts = 3;
    // Reads now_ at call time, so moving now_ moves the store's clock. A copy of store_ carries
    // the same lambda and follows the same now_.
    store_.Now = [this] { return now_; };
  }

  RealmRemovalRequest Request(std::string email = "Someone@Example.ORG") {
    return RealmRemovalRequest{.notification_email = std::move(email),
                               .erasure_requested = false,
                               .recovery_public_key = "ssh-ed25519 AAAA key"};
  }

  // Returns a value, so it can only use EXPECT, as the ASSERT macros need a void function. After a
  // failure the caller goes on with an empty result.
  RealmRemovalBegun Begin(std::string_view op = kOp) {
    RealmRemovalScope scope{.ClientIDs = {std::string(kClient)}, .OwnedRepoIDs = {},
                            .ForeignGrantRepoIDs = {}};
    base::Result<RealmRemovalBegun> begun = store_.BeginOperation(op, kRealm, scope, Request());
    EXPECT_TRUE(begun) << begun.error().text();
    return begun ? *begun : RealmRemovalBegun{};
  }

  // Reads the job from disk through loadMail, so tests see what was stored and not what a call
  // returned.
  RealmRemovalMailJob Job(std::string_view op = kOp) {
    base::Result<RealmRemovalMailJob> job = loadMail(store_.mailPath(op));
    EXPECT_TRUE(job) << job.error().text();
    return job ? *job : RealmRemovalMailJob{};
  }

  std::string dir_;
  base::Time now_ = base::Time::FromUnix(1'800'000'000, 500);
  RealmRemovalStore store_;
};

TEST_F(RealmRemovalTest, BeginWritesRecordAndMailJobOnce) {
  const RealmRemovalBegun first = Begin();
  // 15 random bytes are 120 bits; at 5 bits a character that is exactly 24 characters, with no
  // padding needed.
  ASSERT_EQ(first.code.size(), 24u);
  EXPECT_EQ(first.code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  const RealmRemovalRecord& r = first.record;
  EXPECT_EQ(r.schema, kRealmRemovalSchema);
  EXPECT_EQ(r.state, kRemovalAwaitingConfirmation);
  EXPECT_EQ(r.request.notification_email, "Someone@example.org");
  // The record keeps a hash of the code, computed by the same store and therefore with the same
  // pepper.
  EXPECT_EQ(r.otp_hash, store_.hash(first.code));
  EXPECT_EQ(r.otp_hash.size(), 64u);
  EXPECT_EQ(r.attempts_left, 3);
  EXPECT_EQ(r.expires_at, now_.add(std::chrono::hours(1)));
  EXPECT_FALSE(r.confirmed_at);

  base::Result<RealmRemovalRecord> loaded = store_.Load(kOp);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, r);
  // The clear code must not reach the record file; it is stored in the mail job alone, until that
  // job ends.
  EXPECT_EQ(ReadText(store_.Root + "/" + std::string(kOp) + ".json").find(first.code),
            std::string::npos);

  const RealmRemovalMailJob job = Job();
  EXPECT_EQ(job.delivery_state, kRemovalMailPending);
  EXPECT_EQ(job.otp, first.code);
  EXPECT_EQ(job.delivery_address, "Someone@example.org");
  EXPECT_EQ(job.expires_at, r.expires_at);
  const std::string job_text = ReadText(store_.mailPath(kOp));

  // The domain is compared lower-cased; the scope is not compared at all.
  now_ = now_.add(std::chrono::seconds(5));
  // Five seconds have passed, so a rebuilt record or job would carry new times and fail the
  // comparisons below.
  base::Result<RealmRemovalBegun> again =
      store_.BeginOperation(kOp, kRealm, RealmRemovalScope{}, Request("Someone@EXAMPLE.org"));
  ASSERT_TRUE(again) << again.error().text();
  // An empty code is how a caller tells a repeat from a new removal.
  EXPECT_TRUE(again->code.empty());
  EXPECT_EQ(again->record, r);
  // The job file is unchanged byte for byte, so the repeat causes no second mail and no new code.
  EXPECT_EQ(ReadText(store_.mailPath(kOp)), job_text);
}

TEST_F(RealmRemovalTest, BeginRefusals) {
  // Stores the removal that the kOp cases below collide with; the kOp2 cases fail on their own
  // input instead.
  Begin();
  const std::string id(kClient);
  struct Case {
    std::string name;
    std::string op, realm;
    RealmRemovalScope scope;
    RealmRemovalRequest request;
    std::string want;
  };
  // "Local part case" differs from the stored address only in its first letter, s against S. That
  // is a conflict, because case is folded in the domain alone.
  const std::vector<Case> cases = {
      {"other address", std::string(kOp), std::string(kRealm), {}, Request("other@example.org"),
       "realm removal operation conflicts with prior request"},
      {"local part case", std::string(kOp), std::string(kRealm), {}, Request("someone@example.org"),
       "realm removal operation conflicts with prior request"},
      {"other realm", std::string(kOp), std::string(kClient), {}, Request(),
       "realm removal operation conflicts with prior request"},
      {"bad op", "x", std::string(kRealm), {}, Request(), "realm removal operation_id must be UUID"},
      {"bad realm", std::string(kOp2), "x", {}, Request(), "realm removal realm_id must be UUID"},
      {"duplicate client", std::string(kOp2), std::string(kRealm), {.ClientIDs = {id, id}, .OwnedRepoIDs = {}, .ForeignGrantRepoIDs = {}}, Request(),
       "realm removal scope contains duplicate ID"},
      {"bad address", std::string(kOp2), std::string(kRealm), {}, Request("a@b@c"),
       "realm removal notification email is invalid"},
  };
  for (const Case& c : cases) {
    base::Result<RealmRemovalBegun> got = store_.BeginOperation(c.op, c.realm, c.scope, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // One id in two lists is fine.
  base::Result<RealmRemovalBegun> both = store_.BeginOperation(
      kOp2, kRealm, RealmRemovalScope{.ClientIDs = {id}, .OwnedRepoIDs = {id}, .ForeignGrantRepoIDs = {}}, Request());
  EXPECT_TRUE(both) << both.error().text();
}

TEST_F(RealmRemovalTest, IncompleteStoreTouchesNothing) {
  const std::vector<std::function<void(RealmRemovalStore&)>> breaks = {
      [](RealmRemovalStore& s) { s.Root = "relative"; },
      [](RealmRemovalStore& s) { s.OTPPepper.resize(31); },
      [](RealmRemovalStore& s) { s.TTL = base::Duration::zero(); },
      [](RealmRemovalStore& s) { s.Attempts = 0; },
  };
  for (const auto& mutate : breaks) {
    // Each change goes into a fresh copy, so exactly one setting is bad at a time.
    RealmRemovalStore s = store_;
    mutate(s);
    base::Result<RealmRemovalBegun> got = s.BeginOperation(kOp, kRealm, {}, Request());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrRealmRemovalStoreIncomplete));
    // Confirm and Load make the same check first: the answer is the incomplete store, not a
    // missing record.
    EXPECT_TRUE(s.Confirm(kOp, "x").error().is(ErrRealmRemovalStoreIncomplete));
    EXPECT_TRUE(s.Load(kOp).error().is(ErrRealmRemovalStoreIncomplete));
  }
  // The root still does not exist, so the refusals came before any directory, lock file or record
  // was made.
  EXPECT_FALSE(base::ReadDir(store_.Root));
}

TEST_F(RealmRemovalTest, ConfirmAcceptsTrimmedCodeAndCancelsMail) {
  const RealmRemovalBegun begun = Begin();
  // The comparison is case-sensitive, so the lower-cased code is wrong and costs one of the three
  // attempts. The next call can still succeed with the two that are left.
  base::Result<RealmRemovalRecord> lower = store_.Confirm(kOp, base::ToLowerASCII(begun.code));
  ASSERT_FALSE(lower);
  EXPECT_TRUE(lower.error().is(ErrRealmRemovalOTPInvalid));

  now_ = now_.add(std::chrono::seconds(7));
  // Blanks and line ends around the code are trimmed before the check.
  base::Result<RealmRemovalRecord> ok = store_.Confirm(kOp, "  " + begun.code + "\n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->state, kRemovalDeleting);
  // Success sets the attempts to zero and drops the hash, so nothing is left in the record to
  // check a further code against.
  EXPECT_EQ(ok->attempts_left, 0);
  EXPECT_TRUE(ok->otp_hash.empty());
  // confirmed_at is optional; this equality holds only when it is set and equals the moved clock.
  EXPECT_EQ(ok->confirmed_at, now_);
  EXPECT_EQ(*store_.Load(kOp), *ok);

  const RealmRemovalMailJob job = Job();
  // Confirming also ends the unsent mail: the job is canceled and loses its code and address, so a
  // later claim cannot send a used code.
  EXPECT_EQ(job.delivery_state, kRemovalMailCanceled);
  EXPECT_TRUE(job.otp.empty());
  EXPECT_TRUE(job.delivery_address.empty());

  // The right code is refused here because of the state, as the removal is already deleting.
  EXPECT_TRUE(store_.Confirm(kOp, begun.code).error().is(ErrRealmRemovalNotAwaiting));
}

TEST_F(RealmRemovalTest, WrongCodesUseUpAttempts) {
  const RealmRemovalBegun begun = Begin();
  // Three attempts go 3 to 2 to 1 while the removal keeps waiting for its code.
  for (int left : {2, 1}) {
    EXPECT_TRUE(store_.Confirm(kOp, "WRONG").error().is(ErrRealmRemovalOTPInvalid));
    base::Result<RealmRemovalRecord> r = store_.Load(kOp);
    EXPECT_EQ(r->attempts_left, left);
    EXPECT_EQ(r->state, kRemovalAwaitingConfirmation);
  }
  // The third wrong code is still answered as invalid, not as expired; only the stored state shows
  // that the removal has ended.
  EXPECT_TRUE(store_.Confirm(kOp, "WRONG").error().is(ErrRealmRemovalOTPInvalid));
  EXPECT_EQ(store_.Load(kOp)->state, kRemovalExpired);
  EXPECT_TRUE(store_.Load(kOp)->otp_hash.empty());
  // Once the attempts are used up, even the correct code is refused.
  EXPECT_TRUE(store_.Confirm(kOp, begun.code).error().is(ErrRealmRemovalNotAwaiting));
}

// Files this process writes may grow to at most `bytes` while it lives;
// writing past that fails (EFBIG), for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process. It must be ignored before the limit is lowered, so that
    // an oversized write returns an error instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undoes the constructor in reverse: the old limit is back before the signal gets its old
  // handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the process-wide limit and handler a second time, possibly while another
  // instance still needs them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// An attempt spent but not written would hand out one more guess: the
// failed write is reported beside the refusal.
TEST_F(RealmRemovalTest, UnsavedSpentAttemptIsReported) {
  Begin();
  const std::string path = store_.Root + "/" + std::string(kOp) + ".json";
  const std::string before = ReadText(path);
  base::Error err;
  {
    // 16 bytes is less than the schema value alone, so no record can be written. The block keeps
    // the limit to this one call, and the destructor lifts it even when the ASSERT below returns
    // early.
    FileSizeLimit limit(16);
    base::Result<RealmRemovalRecord> refused = store_.Confirm(kOp, "WRONG");
    ASSERT_FALSE(refused);
    err = refused.error();
  }
  EXPECT_TRUE(err.is(ErrRealmRemovalOTPInvalid));
  // The refusal comes first and the write error follows after a line break, while is() still
  // recognises the refusal within the joined error.
  EXPECT_TRUE(err.text().starts_with("realm removal OTP invalid\n")) << err.text();
  // The failed write must leave the old record whole, not cut off at 16 bytes; its count therefore
  // still reads 3.
  EXPECT_EQ(ReadText(path), before);
  EXPECT_EQ(store_.Load(kOp)->attempts_left, 3);
}

TEST_F(RealmRemovalTest, ConfirmAtExpiryExpires) {
  const RealmRemovalBegun begun = Begin();
  // The expiry time itself is already too late: a code is accepted only strictly before
  // expires_at.
  now_ = begun.record.expires_at;
  EXPECT_TRUE(store_.Confirm(kOp, begun.code).error().is(ErrRealmRemovalOTPExpired));
  // The refused confirmation also stores the expiry.
  EXPECT_EQ(store_.Load(kOp)->state, kRemovalExpired);
}

TEST_F(RealmRemovalTest, ConfirmLeavesQueuedMailAlone) {
  const RealmRemovalBegun begun = Begin();
  base::Result<RealmRemovalMailJob> claimed = store_.ClaimPendingMail(std::chrono::minutes(5));
  ASSERT_TRUE(claimed) << claimed.error().text();
  // markMail returns an error value that is false when nothing went wrong, hence ASSERT_FALSE for
  // success. The last argument reports the mail as queued.
  ASSERT_FALSE(store_.markMail(kOp, claimed->attempt_id, "", false, true));
  const std::string before = ReadText(store_.mailPath(kOp));
  ASSERT_TRUE(store_.Confirm(kOp, begun.code));
  // A queued job has already ended, so confirming must not turn it into a canceled one.
  EXPECT_EQ(ReadText(store_.mailPath(kOp)), before);
}

TEST_F(RealmRemovalTest, CorruptRecordIsAnErrorNotAbsence) {
  Begin();
  const std::string path = store_.Root + "/" + std::string(kOp) + ".json";
  // Valid JSON with the right operation id but a foreign schema.
  ASSERT_TRUE(WriteText(path, "{\"schema\":\"other\",\"operation_id\":\"" + std::string(kOp) + "\"}"));
  EXPECT_TRUE(store_.Load(kOp).error().is(ErrRealmRemovalRecordInvalid));
  base::Result<RealmRemovalBegun> again = store_.BeginOperation(kOp, kRealm, {}, Request());
  ASSERT_FALSE(again);
  // A record that cannot be read must not count as absent, or beginning again would overwrite a
  // removal that may be under way.
  EXPECT_TRUE(again.error().is(ErrRealmRemovalRecordInvalid));
  ASSERT_TRUE(WriteText(path, "{"));
  // For text that is not JSON, BeginOperation also reports an invalid record, while Confirm below
  // does not use that error.
  EXPECT_TRUE(store_.BeginOperation(kOp, kRealm, {}, Request()).error().is(ErrRealmRemovalRecordInvalid));
  EXPECT_FALSE(store_.Confirm(kOp, "x").error().is(ErrRealmRemovalRecordInvalid));
}

TEST_F(RealmRemovalTest, AdvanceSteps) {
  const RealmRemovalBegun begun = Begin();
  ASSERT_TRUE(store_.Confirm(kOp, begun.code));
  struct Step {
    std::string_view from, to, want_state, want_error;
  };
  // The rows run in order on one record. Row 1 skips steps and is refused as a pair; row 2 is a
  // valid pair whose start is not yet reached. Row 3 moves the record and row 4 repeats it without
  // effect, since the record is already at the target. After row 5 the same request in row 6
  // conflicts, because the record is past both of its states.
  const std::vector<Step> steps = {
      {kRemovalDeleting, kRemovalCompleted, "", "invalid realm removal transition"},
      {kRemovalRecoveryReady, kRemovalRevokeAllClients, "",
       "realm removal state conflicts with requested transition"},
      {kRemovalDeleting, kRemovalRecoveryReady, kRemovalRecoveryReady, ""},
      {kRemovalDeleting, kRemovalRecoveryReady, kRemovalRecoveryReady, ""},
      {kRemovalRecoveryReady, kRemovalRevokeAllClients, kRemovalRevokeAllClients, ""},
      {kRemovalDeleting, kRemovalRecoveryReady, "",
       "realm removal state conflicts with requested transition"},
      {kRemovalRevokeAllClients, kRemovalCompleted, kRemovalCompleted, ""},
  };
  for (const Step& s : steps) {
    base::Result<RealmRemovalRecord> got = store_.Advance(kOp, s.from, s.to);
    if (s.want_error.empty()) {
      ASSERT_TRUE(got) << s.from << "->" << s.to << ": " << got.error().text();
      EXPECT_EQ(got->state, s.want_state);
      // The stored record must agree too, not just the returned one.
      EXPECT_EQ(store_.Load(kOp)->state, s.want_state);
    } else {
      ASSERT_FALSE(got) << s.from << "->" << s.to;
      EXPECT_EQ(got.error().text(), s.want_error);
    }
  }
}

TEST_F(RealmRemovalTest, ClaimTakesFirstByNameAndCancelsConfirmed) {
  const RealmRemovalBegun first = Begin(kOp);
  Begin(kOp2);
  ASSERT_TRUE(store_.Confirm(kOp, first.code));  // its job is canceled already
  base::Result<RealmRemovalMailJob> claimed = store_.ClaimPendingMail(std::chrono::minutes(5));
  ASSERT_TRUE(claimed) << claimed.error().text();
  // The kOp job comes first by name but is canceled, so the claim passes over it.
  EXPECT_EQ(claimed->operation_id, kOp2);
  EXPECT_EQ(claimed->delivery_state, kRemovalMailSending);
  EXPECT_EQ(claimed->attempted_at, now_);
  // The claim is on disk, attempt id included, by the time it is returned.
  EXPECT_EQ(Job(kOp2), *claimed);
  // Nothing is left: one job is canceled and the other is being sent, with its attempt not yet
  // stale.
  EXPECT_TRUE(store_.ClaimPendingMail(std::chrono::minutes(5)).error().is(base::ErrNotExist));
}

TEST_F(RealmRemovalTest, ClaimCancelsJobOfRemovalConfirmedElsewhere) {
  Begin();
  // A record moved on without the job being canceled (a crash between the
  // two writes): the claim cancels the job and never sends it.
  RealmRemovalRecord r = *store_.Load(kOp);
  r.state = std::string(kRemovalDeleting);
  // Writes the record directly, because Confirm would cancel the job as well.
  ASSERT_FALSE(atomicJSON(store_.Root + "/" + std::string(kOp) + ".json", r));
  EXPECT_TRUE(store_.ClaimPendingMail(std::chrono::minutes(5)).error().is(base::ErrNotExist));
  EXPECT_EQ(Job().delivery_state, kRemovalMailCanceled);
  EXPECT_TRUE(Job().otp.empty());
}

TEST_F(RealmRemovalTest, ClaimExpiresOverdueRemoval) {
  const RealmRemovalBegun begun = Begin();
  // Nobody tries a code here; the claim itself notices the expiry, then updates the record and
  // cancels the job.
  now_ = begun.record.expires_at;
  EXPECT_TRUE(store_.ClaimPendingMail(std::chrono::minutes(5)).error().is(base::ErrNotExist));
  EXPECT_EQ(store_.Load(kOp)->state, kRemovalExpired);
  EXPECT_TRUE(store_.Load(kOp)->otp_hash.empty());
  EXPECT_EQ(Job().delivery_state, kRemovalMailCanceled);
}

TEST_F(RealmRemovalTest, StaleAttemptIsReclaimedAtExactlyStaleTime) {
  Begin();
  const base::Duration stale = std::chrono::minutes(5);
  base::Result<RealmRemovalMailJob> a = store_.ClaimPendingMail(stale);
  ASSERT_TRUE(a);
  // 299 of 300 seconds: the attempt still counts as running and its job is not handed out.
  now_ = now_.add(std::chrono::seconds(299));
  EXPECT_TRUE(store_.ClaimPendingMail(stale).error().is(base::ErrNotExist));
  now_ = now_.add(std::chrono::seconds(1));
  // At exactly 300 seconds the claim step sets the job back to pending, clears its attempt time
  // and claims it again, all in one call.
  base::Result<RealmRemovalMailJob> b = store_.ClaimPendingMail(stale);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(b->attempt_id, a->attempt_id);
  // The first sender may still report late. Its attempt id no longer matches, so it cannot settle
  // the second attempt.
  EXPECT_TRUE(store_.markMail(kOp, a->attempt_id, "", false, true).is(ErrRealmRemovalMailAttempt));
}

TEST_F(RealmRemovalTest, TemporaryFailureBacksOffForStaleTime) {
  Begin();
  const base::Duration stale = std::chrono::minutes(5);
  base::Result<RealmRemovalMailJob> a = store_.ClaimPendingMail(stale);
  ASSERT_TRUE(a);
  // Neither permanent nor queued means a temporary failure: the job goes back to pending and keeps
  // its code and address for the next try.
  ASSERT_FALSE(store_.markMail(kOp, a->attempt_id, " 451 try\r\nlater ", false, false));
  RealmRemovalMailJob job = Job();
  EXPECT_EQ(job.delivery_state, kRemovalMailPending);
  // The ends are trimmed, then CR and LF become one blank each, which gives the two blanks before
  // "later".
  EXPECT_EQ(job.last_error, "451 try  later");
  // The kept attempt time is what holds the job back; claimRemovalMailJob measures the stale time
  // from it.
  EXPECT_EQ(job.attempted_at, a->attempted_at);
  EXPECT_FALSE(job.otp.empty());
  now_ = now_.add(std::chrono::seconds(299));
  EXPECT_TRUE(store_.ClaimPendingMail(stale).error().is(base::ErrNotExist));
  now_ = now_.add(std::chrono::seconds(1));
  base::Result<RealmRemovalMailJob> b = store_.ClaimPendingMail(stale);
  ASSERT_TRUE(b) << b.error().text();
  // A new claim clears the reason of the previous failure.
  EXPECT_TRUE(b->last_error.empty());
}

TEST_F(RealmRemovalTest, MarkOutcomes) {
  Begin();
  base::Result<RealmRemovalMailJob> a = store_.ClaimPendingMail(std::chrono::minutes(5));
  ASSERT_TRUE(a);
  // Both identifiers are checked for form first; a well-formed but different attempt id gives the
  // mismatch error further down.
  EXPECT_EQ(store_.markMail("x", a->attempt_id, "", false, true).text(),
            "realm removal mail identifiers are invalid");
  EXPECT_EQ(store_.markMail(kOp, "", "", false, true).text(),
            "realm removal mail identifiers are invalid");
  EXPECT_TRUE(store_.markMail(kOp, "other", "", false, true).is(ErrRealmRemovalMailAttempt));
  // A permanent failure ends the job: the reason stays, the code and address go.
  ASSERT_FALSE(store_.markMail(kOp, a->attempt_id, "550 no", true, false));
  RealmRemovalMailJob job = Job();
  EXPECT_EQ(job.delivery_state, kRemovalMailFailed);
  EXPECT_TRUE(job.otp.empty());
  EXPECT_TRUE(job.delivery_address.empty());
  EXPECT_EQ(job.last_error, "550 no");

  Begin(kOp2);
  // The failed kOp job sorts first but can no longer be claimed, so this takes kOp2.
  base::Result<RealmRemovalMailJob> b = store_.ClaimPendingMail(std::chrono::minutes(5));
  ASSERT_TRUE(b);
  ASSERT_FALSE(store_.markMail(kOp2, b->attempt_id, "", false, true));
  const std::string queued = ReadText(store_.mailPath(kOp2));
  // The claimed copy in memory still holds the code, which makes it possible to search the file
  // for it.
  EXPECT_EQ(queued.find(b->otp), std::string::npos);
  EXPECT_EQ(Job(kOp2).queued_at, now_);
  now_ = now_.add(std::chrono::seconds(1));
  // Reporting the same queued attempt again succeeds without a write; one second later, queued_at
  // would otherwise have changed.
  EXPECT_FALSE(store_.markMail(kOp2, b->attempt_id, "", false, true));
  EXPECT_EQ(ReadText(store_.mailPath(kOp2)), queued);
}

TEST_F(RealmRemovalTest, BadMailJobBlocksClaim) {
  Begin();
  ASSERT_TRUE(WriteText(store_.mailPath(kOp), "{\"schema\":\"torvex.realm-removal-mail/v1\"}"));
  // A job without valid ids stops the claim with an error instead of being skipped.
  EXPECT_TRUE(store_.ClaimPendingMail(std::chrono::minutes(5)).error().is(ErrRealmRemovalMailInvalid));
  // A zero stale time is refused before the jobs are read, as the broken one is still there and is
  // not what gets reported.
  EXPECT_EQ(store_.ClaimPendingMail(base::Duration::zero()).error().text(),
            "realm removal mail store is incomplete");
}

TEST(RealmRemovalMailTest, RendersConfirmation) {
  RealmRemovalMailJob job;
  job.schema = std::string(kRealmRemovalMailSchema);
  job.message_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  job.operation_id = std::string(kOp);
  job.delivery_address = "Someone@EXAMPLE.org";
  job.otp = "ABCDEFGHIJKLMNOPQRSTUVWX";
  job.delivery_state = std::string(kRemovalMailSending);
  // The quarter second is dropped in both the Date header and the expiry line of the expected
  // text.
  job.created_at = *base::ParseRFC3339("2026-03-01T14:05:09.25Z");
  job.expires_at = *base::ParseRFC3339("2026-03-02T14:05:09.25Z");
  // The sender keeps the case of its local part, and the Message-ID domain is trimmed and
  // lower-cased.
  base::Result<std::string> m = RenderRealmRemovalMail("Torvex@Mail.Example", " Mx.Example ", job);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m,
            "From: Torvex <Torvex@mail.example>\r\n"
            "To: <Someone@example.org>\r\n"
            "Date: Sun, 01 Mar 2026 14:05:09 +0000\r\n"
            "Message-ID: <0f0e0d0c-0b0a-4908-8706-050403020100@mx.example>\r\n"
            "Subject: Torvex participation removal confirmation\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "A request was made to remove your Torvex participation from this server.\r\n"
            "\r\n"
            "This will invalidate all active client activations for your Torvex realm and remove "
            "its server-side repository participation.\r\n"
            "\r\n"
            "Confirmation code:\r\n"
            "\r\n"
            "ABCDEFGHIJKLMNOPQRSTUVWX\r\n"
            "\r\n"
            "The code expires at 2026-03-02 14:05:09Z. If this was not you, ignore this e-mail and "
            "contact the server administrator.\r\n");

  struct Case {
    std::string name;
    std::function<void(RealmRemovalMailJob&, std::string&, std::string&)> mutate;
    std::string want;
  };
  // The wanted text is matched as a prefix, because the address errors go on with a detail after
  // "SMTP from: " or "SMTP recipient: ".
  const std::vector<Case> cases = {
      {"pending", [](auto& j, auto&, auto&) { j.delivery_state = "pending"; },
       "realm removal mail job is not claimable"},
      {"no code", [](auto& j, auto&, auto&) { j.otp.clear(); },
       "realm removal mail job is not claimable"},
      {"bad sender", [](auto&, auto& s, auto&) { s = "x"; }, "SMTP from: "},
      {"bad recipient", [](auto& j, auto&, auto&) { j.delivery_address = "a b@c"; },
       "SMTP recipient: "},
      {"domain with blank", [](auto&, auto&, auto& d) { d = "a b"; },
       "invalid mail message_id_domain"},
      {"empty domain", [](auto&, auto&, auto& d) { d = "  "; }, "invalid mail message_id_domain"},
      {"id with at", [](auto& j, auto&, auto&) { j.message_id[3] = '@'; },
       "invalid realm removal mail message_id"},
      {"short id", [](auto& j, auto&, auto&) { j.message_id.pop_back(); },
       "invalid realm removal mail message_id"},
  };
  for (const Case& c : cases) {
    // Starts again from the valid job, so a refusal comes from this case's change alone.
    RealmRemovalMailJob j = job;
    std::string sender = "torvex@mail.example", domain = "mx.example";
    c.mutate(j, sender, domain);
    base::Result<std::string> got = RenderRealmRemovalMail(sender, domain, j);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << c.name << ": " << got.error().text();
  }
}

TEST(RealmRemovalMailTest, SafeMailError) {
  // Nothing remains after trimming, so a fixed text stands in; the stored reason is never empty.
  EXPECT_EQ(safeMailError("  \r\n "), "mail submission failed");
  EXPECT_EQ(safeMailError(std::string(300, 'x')).size(), 240u);
  EXPECT_EQ(safeMailError("a\rb\nc"), "a b c");
}

TEST_F(RealmRemovalTest, PolicyRemovalStartsDeletingAndRepeatsUnchanged) {
  const std::string repo = "dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  RealmRemovalScope scope{.ClientIDs = {std::string(kClient)}, .OwnedRepoIDs = {repo},
                          .ForeignGrantRepoIDs = {}};
  base::Result<RealmRemovalRecord> first = store_.BeginPolicyRemoval(kOp, kRealm, scope);
  ASSERT_TRUE(first) << first.error().text();
  // There is no code to wait for, so the record starts where a confirmed removal would be.
  EXPECT_EQ(first->state, kRemovalDeleting);
  EXPECT_EQ(first->request, RealmRemovalRequest{});
  EXPECT_EQ(first->otp_hash, "");
  EXPECT_EQ(first->attempts_left, 0);
  EXPECT_EQ(first->created_at, now_);
  EXPECT_EQ(first->confirmed_at, now_);
  // All three times are the moment of the call. Expiry has no effect on a removal that is already
  // deleting, as the repeat five hours later shows.
  EXPECT_EQ(first->expires_at, now_);
  EXPECT_FALSE(std::filesystem::exists(store_.mailPath(kOp)));
  base::Result<RealmRemovalRecord> stored = store_.Load(kOp);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, *first);

  now_ = now_.add(std::chrono::hours(5));
  // The repeat passes an empty scope and still gets the first scope back; only another realm is a
  // conflict.
  base::Result<RealmRemovalRecord> again = store_.BeginPolicyRemoval(kOp, kRealm, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);

  base::Result<RealmRemovalRecord> other =
      store_.BeginPolicyRemoval(kOp, "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee", scope);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "realm removal operation conflicts with prior request");
}

TEST_F(RealmRemovalTest, PolicyRemovalRefusesBadInput) {
  const std::string id(kClient);
  struct Case {
    std::string op, realm;
    RealmRemovalScope scope;
    std::string want;
  } cases[] = {
      {"x", std::string(kRealm), {}, "realm removal operation_id must be UUID"},
      {std::string(kOp), "x", {}, "realm removal realm_id must be UUID"},
      {std::string(kOp), std::string(kRealm), RealmRemovalScope{{"x"}, {}, {}},
       "realm removal scope ID must be UUID"},
      {std::string(kOp), std::string(kRealm), RealmRemovalScope{{}, {id, id}, {}},
       "realm removal scope contains duplicate ID"},
  };
  for (const Case& c : cases) {
    base::Result<RealmRemovalRecord> r = store_.BeginPolicyRemoval(c.op, c.realm, c.scope);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The whole store must be set up even though a policy removal makes no code and uses no pepper.
  store_.OTPPepper = "short";
  base::Result<RealmRemovalRecord> r = store_.BeginPolicyRemoval(kOp, kRealm, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrRealmRemovalStoreIncomplete));
}

TEST_F(RealmRemovalTest, PendingConfirmedListsUnfinishedRemovalsByOperation) {
  Begin(kOp2);  // awaiting its code
  // Begun out of name order (3..., 0..., 1...), so the sorted result cannot come from the order of
  // creation.
  const std::string ops[] = {"31111111-2222-4333-8444-555555555555",
                             "01111111-2222-4333-8444-555555555555", std::string(kOp)};
  for (const std::string& op : ops) ASSERT_TRUE(store_.BeginPolicyRemoval(op, kRealm, {}));
  ASSERT_TRUE(store_.Advance(ops[0], kRemovalDeleting, kRemovalRecoveryReady));
  ASSERT_TRUE(store_.Advance(std::string(kOp), kRemovalDeleting, kRemovalRecoveryReady));
  ASSERT_TRUE(store_.Advance(std::string(kOp), kRemovalRecoveryReady, kRemovalRevokeAllClients));
  ASSERT_TRUE(store_.Advance(std::string(kOp), kRemovalRevokeAllClients, kRemovalCompleted));

  base::Result<std::vector<RealmRemovalRecord>> pending = store_.PendingConfirmed();
  ASSERT_TRUE(pending) << pending.error().text();
  std::vector<std::string> ids;
  for (const RealmRemovalRecord& r : *pending) ids.push_back(r.operation_id + " " + r.state);
  // The 0... removal is listed first as deleting, then 3... as recovery_ready. The completed 1...
  // and the 2... still awaiting its code are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{ops[1] + " deleting", ops[0] + " recovery_ready"}));

  // One unreadable record fails the whole listing, so a damaged removal cannot drop out of it
  // unnoticed.
  WriteText(store_.Root + "/41111111-2222-4333-8444-555555555555.json", "{not json");
  pending = store_.PendingConfirmed();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(ErrRealmRemovalRecordInvalid));
}

}  // namespace
}  // namespace torvex::repoworker
