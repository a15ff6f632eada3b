/*
 * Runs the service against a real channel store, outbox and record files in a temporary directory,
 * with a clock the tests move by hand. The fixture issues one share and one upload channel and
 * keeps their tokens; each test then asks for or checks codes and reads the stored state, budget
 * and queued jobs back from disk. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around RequestCode expects success. The tests cover the send schedule, refusals,
 * attempt limits, failed queueing, sweeping, a process killed between writes and concurrent
 * requests.
 */
#include "public-shares/recipientotp/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "public-shares/gate/token_hash.hpp"

namespace torvex::publicshares::recipientotp {
namespace {

namespace fs = std::filesystem;
namespace manifest = publicshares::manifest;
using base::testing::ReadText;
using base::testing::WriteText;

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000021";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000021";
constexpr const char* kShelf = "11111111-2222-4333-8444-000000000024";

// Pads n to twelve digits to fill the last UUID group: Op(2) ends in "000000000002". Each create
// call in SetUp gets its own id.
std::string Op(int n) { return fmt::format("0d0d0d0d-0000-4000-8000-{:012d}", n); }

// Holds a share "photos" for Ann and Bob and an upload channel "drop" for Carl, both under the
// alias "acme". The store, the outbox and the service read the same now_ through this, so moving
// it moves them together.
class RecipientOTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("recipient-otp-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    records_ = std::make_unique<repoworker::testing::AuthorityRecords>(dir_ + "/wc");
    records_->Realm(kRealm, "acme");
    records_->Repository(kRepo, kRealm);
    records_->Repository(kShelf, kRealm, "active", "upload_shelf");
    repoworker::ServicePublisher publisher;
    publisher.ServiceWC = dir_ + "/wc";
    auto store = std::make_shared<channel::Store>();
    store->Root = dir_ + "/state";
    store->Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
    store->TokenKey = std::string(32, 'k');
    store->Now = [this] { return now_; };
    store_ = store;

    manifest::Share share;
    share.OwnerRealm = kRealm;
    share.RepoID = kRepo;
    share.SourceRoot = ".";
    share.Slug = "photos";
    share.Recipients = {"ann@example.org", "bob@example.org"};
    share.Objects = {{"abcdefghij012345", "docs/a.txt", "a.txt", 3}};
    base::Result<channel::Issued<channel::Record>> made = store->Create(Op(1), kRealm, share);
    ASSERT_TRUE(made) << made.error().text();
    share_id_ = made->record.ChannelID;
    // The plain tokens are taken from the deliveries, since the channel record carries their
    // hashes. Every later request needs them.
    for (const channel::Delivery& d : made->deliveries) tokens_[d.Email] = d.Token;

    manifest::Upload u;
    u.OwnerRealm = kRealm;
    u.AuthorityRepoID = kRepo;
    u.UploadRepoID = kShelf;
    u.Slug = "drop";
    u.Recipients = {"carl@example.org"};
    base::Result<channel::Issued<channel::UploadRecord>> up = store->CreateUpload(Op(2), kRealm, u);
    ASSERT_TRUE(up) << up.error().text();
    upload_id_ = up->record.ChannelID;
    tokens_["carl@example.org"] = up->deliveries.at(0).Token;

    svc_.Root = dir_ + "/state/recipient-otp";
    svc_.Key = std::string(32, 'z');
    svc_.Channels = store_;
    svc_.Outbox.Root = dir_ + "/state/outbox";
    svc_.Outbox.Now = [this] { return now_; };
    svc_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The token is looked up by email, independently of given_email, so a test can present Ann's
  // invitation with Bob's address. An address that was not issued a token yields an empty
  // invitation, which recipient denies.
  Request Ask(const std::string& email = "ann@example.org", const std::string& slug = "photos",
              const std::string& given_email = "") {
    return {"acme", slug, tokens_[email], given_email};
  }
  VerifyRequest Check(const std::string& code, const std::string& email = "ann@example.org") {
    return {"acme", "photos", tokens_[email], "", code};
  }
  // The code mailed in each queued job, read back through the outbox.
  std::vector<std::string> Jobs() {
    std::vector<std::string> codes;
    // A missing outbox directory counts as no jobs instead of making the iterator throw.
    if (!fs::is_directory(svc_.Outbox.Root)) return codes;
    for (const auto& e : fs::directory_iterator(svc_.Outbox.Root)) {
      if (e.path().extension() != ".json") continue;
      base::Result<repoworker::PublicShareMailJob> job = svc_.Outbox.load(e.path());
      EXPECT_TRUE(job) << job.error().text();
      if (job) codes.push_back(job->code);
    }
    return codes;
  }
  void ClearOutbox() {
    // Unlike Jobs, this needs the outbox directory to exist, because the iterator throws
    // otherwise.
    for (const auto& e : fs::directory_iterator(svc_.Outbox.Root)) {
      if (e.path().extension() == ".json") fs::remove(e.path());
    }
  }
  std::string ShareDir() const { return svc_.Root + "/" + share_id_; }
  std::string Hash(const std::string& email) { return gate::TokenHash(tokens_[email]); }
  base::Result<state> State(const std::string& email = "ann@example.org") {
    // The 5 has to agree with the service's default attempt limit, which the fixture leaves in
    // force.
    return readState(ShareDir(), share_id_, Hash(email), 5);
  }
  std::size_t BudgetSize() {
    base::Result<sendBudget> b = readBudget(ShareDir(), share_id_);
    // An unreadable budget gives 999, a size no test expects, so it shows up as a failed
    // comparison.
    return b ? b->Sends.size() : 999;
  }

  std::string dir_;
  base::Time now_ = base::Time::FromUnix(1'900'000'000);
  std::unique_ptr<repoworker::testing::AuthorityRecords> records_;
  std::shared_ptr<const channel::Store> store_;
  std::string share_id_, upload_id_;
  std::map<std::string, std::string> tokens_;
  Service svc_;
};

// Walks one invitation through its whole budget of five sends. The required gap grows with each
// send: 30 s before the second, 120 s before the third (30 + 120 = 150) and 600 s before the
// fourth and fifth (150 + 600 = 750, then 1350). The 300 s epoch has run out by second 750, so the
// last two mails carry new epochs. The steps build on each other and cannot be reordered.
TEST_F(RecipientOTPTest, Schedule) {
  const base::Time start = now_;
  struct Step {
    const char* name;
    int at;             // seconds after the first request
    std::string error;  // empty: success
    std::size_t jobs;   // queued jobs so far (one per epoch: the same job again is no new file)
    std::size_t budget;
    bool new_epoch;
  };
  // Jobs are removed after each step, so `jobs` counts the mails of that step.
  const std::vector<Step> steps = {
      {"first", 0, "", 1, 1, true},
      {"10 s later", 10, "", 0, 1, false},
      {"30 s", 30, "", 1, 2, false},
      {"third too soon", 149, "", 0, 2, false},
      {"third at 120 s", 150, "", 1, 3, false},
      {"fourth too soon", 749, "", 0, 3, false},
      {"fourth at 600 s, new epoch", 750, "", 1, 4, true},
      {"fifth", 1350, "", 1, 5, true},
      {"sixth exhausted", 2000, "recipient OTP send budget exhausted", 0, 5, false},
  };
  std::string epoch, first_code;
  for (const Step& s : steps) {
    now_ = start.add(std::chrono::seconds(s.at));
    // A request that comes too soon reports success, so the job and budget counts below are what
    // tell it from a real send.
    EXPECT_EQ(svc_.RequestCode(Ask()).text(), s.error) << s.name;
    std::vector<std::string> jobs = Jobs();
    EXPECT_EQ(jobs.size(), s.jobs) << s.name;
    EXPECT_EQ(BudgetSize(), s.budget) << s.name;
    base::Result<state> st = State();
    ASSERT_TRUE(st) << s.name;
    EXPECT_EQ(st->Epoch != epoch, s.new_epoch) << s.name;
    if (std::string(s.name) == "first") first_code = jobs.at(0);
    if (std::string(s.name) == "30 s") {
      EXPECT_EQ(jobs.at(0), first_code);
    }
    if (!jobs.empty()) {
      // The mailed code must be the one recomputed from the stored state, or Verify would refuse
      // it.
      EXPECT_EQ(jobs.back(), svc_.code(*st)) << s.name;
    }
    if (std::string(s.name).find("new epoch") != std::string::npos) {
      EXPECT_NE(jobs.at(0), first_code);
    }
    epoch = st->Epoch;
    ClearOutbox();
  }
  // 50 entries of the channel lock every invitation, Bob's too.
  sendBudget full{std::string(kBudgetSchema), share_id_, {}};
  // The hash of 64 b's belongs to neither invitation, so neither Ann nor Bob has used up a budget
  // of their own here. The 50 entries reach the channel's default limit, and writing them replaces
  // Ann's five.
  for (int i = 0; i < 50; ++i) full.Sends.push_back({std::string(64, 'b'), now_});
  ASSERT_FALSE(writeBudget(ShareDir(), full));
  EXPECT_TRUE(svc_.RequestCode(Ask("bob@example.org")).is(ErrSendBudget));
}

// At 301 s the first epoch, valid for 300 s, is over, and the gap before a second send has passed
// too. The outbox is not cleared in between, so both jobs remain and must carry different codes.
TEST_F(RecipientOTPTest, NewEpochAfterTTL) {
  ASSERT_FALSE(svc_.RequestCode(Ask()));
  const std::string first = State()->Epoch;
  now_ = now_.add(std::chrono::seconds(301));
  ASSERT_FALSE(svc_.RequestCode(Ask()));
  EXPECT_NE(State()->Epoch, first);
  std::set<std::string> codes;
  for (const std::string& c : Jobs()) codes.insert(c);
  EXPECT_EQ(codes.size(), 2u);
}

// The upload channel refuses Carl without an address and accepts it with other case and a leading
// space. The share accepts Ann without one but refuses her invitation with Bob's address. Refused
// requests leave no budget entry, so their order does not slow the later ones.
TEST_F(RecipientOTPTest, Addresses) {
  EXPECT_TRUE(svc_.RequestCode(Ask("carl@example.org", "drop")).is(ErrDenied));
  EXPECT_FALSE(svc_.RequestCode(Ask("carl@example.org", "drop", " Carl@EXAMPLE.org")));
  EXPECT_FALSE(svc_.RequestCode(Ask("ann@example.org", "photos")));
  EXPECT_TRUE(svc_.RequestCode(Ask("ann@example.org", "photos", "bob@example.org")).is(ErrDenied));
  EXPECT_FALSE(svc_.RequestCode(Ask("bob@example.org", "photos", "BOB@example.org")));
  EXPECT_TRUE(svc_.RequestCode({"acme", "photos", "no-such-token", ""}).is(ErrDenied));
}

// The broken budget file serves as a tripwire: a well-formed request reaches it and reports it,
// while a malformed one must come back as ErrDenied, which shows that it stopped earlier. The
// invitations tried are one byte over the limit of 256 and a real token with a line feed.
TEST_F(RecipientOTPTest, MalformedAsksAreDeniedBeforeAnythingIsRead) {
  fs::create_directories(ShareDir());
  WriteText(ShareDir() + "/send-budget.json", "not json", 0600);
  EXPECT_EQ(svc_.RequestCode(Ask()).text(), "stored recipient OTP budget is invalid");
  for (const std::string& invitation : {std::string(257, 'a'), tokens_["ann@example.org"] + "\n"}) {
    EXPECT_TRUE(svc_.RequestCode({"acme", "photos", invitation, ""}).is(ErrDenied));
  }
  // One digit short, then two of the right length whose last character is a letter or a space.
  for (const char* code : {"1234567", "1234567a", "1234567 "}) {
    base::Result<Grant> g = svc_.Verify(Check(code));
    EXPECT_TRUE(!g && g.error().is(ErrDenied)) << code;
  }
}

// The budget file belongs to the channel, so one bad entry stops Bob as well as Ann. The record is
// written as plain text because writeBudget refuses it, as the last line checks.
TEST_F(RecipientOTPTest, UpperCaseBudgetHashFailsEveryRequestOfTheChannel) {
  sendBudget b{std::string(kBudgetSchema), share_id_, {{std::string(64, 'A'), now_}}};
  base::Result<std::string> text = base::json::EncodeIndented(b);
  fs::create_directories(ShareDir());
  WriteText(ShareDir() + "/send-budget.json", *text, 0600);
  EXPECT_EQ(svc_.RequestCode(Ask()).text(), "stored recipient OTP budget is invalid");
  EXPECT_EQ(svc_.RequestCode(Ask("bob@example.org")).text(),
            "stored recipient OTP budget is invalid");
  EXPECT_EQ(writeBudget(ShareDir(), b).text(), "invalid recipient OTP budget entry");
}

// A right code can be used repeatedly and gives equal grants. Five wrong ones then use up the
// default limit, after which the right code is denied too and the counter stays at 5 because
// Verify returns before comparing.
TEST_F(RecipientOTPTest, WrongCodesLockTheEpochAndTheRightCodeRepeats) {
  ASSERT_FALSE(svc_.RequestCode(Ask()));
  const std::string right = svc_.code(*State());
  base::Result<Grant> first = svc_.Verify(Check(right));
  ASSERT_TRUE(first);
  base::Result<Grant> again = svc_.Verify(Check(right));
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(first->InvitationSHA256, Hash("ann@example.org"));
  EXPECT_EQ(first->ExpiresAt, now_.add(std::chrono::seconds(300)));
  // Picks a well-formed code that is sure to differ from the right one, so that it passes
  // validCode and counts as an attempt.
  const std::string wrong = right == "00000000" ? "00000001" : "00000000";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(svc_.Verify(Check(wrong)).error().is(ErrDenied));
  EXPECT_EQ(State()->FailedAttempts, 5);
  EXPECT_TRUE(svc_.Verify(Check(right)).error().is(ErrDenied));
  EXPECT_EQ(State()->FailedAttempts, 5);
}

TEST(RecipientOTPCode, GoldenWithLeadingZeros) {
  // A fixed key, channel, hash and epoch whose code starts with a zero; the
  // MAC is computed apart by openssl over the label's bytes.
  Service svc;
  svc.Key = std::string(32, 'z');
  state s;
  s.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  s.InvitationSHA256 = std::string(64, 'a');
  std::string message;
  std::string found;
  // About one code in ten starts with a zero, so a thousand epochs are ample. With fixed inputs
  // the search ends at the same epoch on each run.
  for (int i = 0; i < 1000 && found.empty(); ++i) {
    s.Epoch = fmt::format("eeeeeeee-0000-4000-8000-{:012d}", i);
    if (svc.code(s)[0] == '0') found = s.Epoch;
  }
  ASSERT_FALSE(found.empty());
  const std::string dir = *base::MakeTempDir("otp-golden-");
  // The separators are appended as characters; a "\0" string literal would append nothing and the
  // MAC would differ.
  message =
      std::string(kCodeLabel) + '\0' + s.ChannelID + '\0' + s.InvitationSHA256 + '\0' + s.Epoch;
  ASSERT_TRUE(WriteText(dir + "/msg", message));
  base::Command cmd;
  cmd.path = "/usr/bin/openssl";
  cmd.args = {"dgst", "-sha256", "-hmac", svc.Key, "-binary", "-out", dir + "/mac", dir + "/msg"};
  base::Result<base::CommandResult> ran = cmd.run(base::Background());
  ASSERT_TRUE(ran && !ran->error());
  const std::string mac = ReadText(dir + "/mac");
  ASSERT_EQ(mac.size(), 32u);
  std::uint64_t n = 0;
  // The cast is needed where char is signed: a byte such as 0x80 would otherwise be sign-extended
  // and set all the higher bits of n.
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(mac[i]);
  EXPECT_EQ(svc.code(s), fmt::format("{:08d}", n % 100000000));
  EXPECT_EQ(kCodeLabel.size(), 36u);
  fs::remove_all(dir);
}

// With a plain file in place of the outbox directory, queueing fails and the lookup of the job
// ends in ENOTDIR, which proves that no job exists. The budget entry is therefore returned and
// LastSentAt stays zero, so the second request succeeds although the clock has not moved.
TEST_F(RecipientOTPTest, FailedQueueingGivesTheBudgetEntryBack) {
  fs::create_directories(svc_.Outbox.Root);
  fs::rename(svc_.Outbox.Root, svc_.Outbox.Root + ".away");
  WriteText(svc_.Outbox.Root, "not a directory", 0600);
  EXPECT_TRUE(svc_.RequestCode(Ask()));
  EXPECT_EQ(BudgetSize(), 0u);
  EXPECT_TRUE(State()->LastSentAt.is_zero());
  fs::remove(svc_.Outbox.Root);
  fs::rename(svc_.Outbox.Root + ".away", svc_.Outbox.Root);
  EXPECT_FALSE(svc_.RequestCode(Ask()));
  EXPECT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(BudgetSize(), 1u);
}

// flock belongs to the open file description, so this separate descriptor conflicts with the
// sweep's own even within one process. At 48 hours both the state and the budget are old enough to
// go, so their survival shows that the pass was skipped.
TEST_F(RecipientOTPTest, SweepSkipsWhileARequestHoldsTheLock) {
  ASSERT_FALSE(svc_.RequestCode(Ask()));
  base::Result<base::Fd> fd = base::OpenFile(svc_.lockPath(), O_RDWR);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::flock(fd->get(), LOCK_EX), 0);
  auto [result, err] = svc_.Sweep(base::Background(), now_.add(std::chrono::hours(48)));
  EXPECT_TRUE(err.is(repoworker::ErrFileLockBusy)) << err.text();
  EXPECT_TRUE(State());
  EXPECT_EQ(BudgetSize(), 1u);
}

TEST_F(RecipientOTPTest, SweepRemovesWhatIsNoLongerNeeded) {
  ASSERT_FALSE(svc_.RequestCode(Ask()));                   // live, unexpired
  ASSERT_FALSE(svc_.RequestCode(Ask("bob@example.org")));  // expires first
  ASSERT_FALSE(svc_.RequestCode(Ask("carl@example.org", "drop", "carl@example.org")));
  // A state of a removed recipient, a stray temporary file, an empty channel.
  state orphan = *State();
  orphan.InvitationSHA256 = std::string(64, 'd');
  ASSERT_FALSE(writeState(ShareDir(), orphan));
  WriteText(ShareDir() + "/.otp-123.tmp", "x", 0600);
  fs::create_directories(svc_.Root + "/eeeeeeee-0000-4000-8000-000000000009");
  // The upload channel becomes inactive.
  ASSERT_TRUE(store_->RevokeUpload(kRealm, upload_id_));
  // Bob's expiry is moved to one second from now and the sweep runs at two, while Ann's state
  // still has most of its 300 s left.
  state bob = *State("bob@example.org");
  bob.ExpiresAt = now_.add(std::chrono::seconds(1));
  ASSERT_FALSE(writeState(ShareDir(), bob));

  auto [result, err] = svc_.Sweep(base::Background(), now_.add(std::chrono::seconds(2)));
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(result.Entries, 3);  // bob expired, the orphan, carl's inactive channel
  EXPECT_EQ(result.Files, 4);    // and the temporary file
  EXPECT_EQ(result.Active, 1);
  EXPECT_TRUE(State());
  EXPECT_FALSE(fs::exists(ShareDir() + "/.otp-123.tmp"));
  EXPECT_FALSE(fs::exists(svc_.Root + "/eeeeeeee-0000-4000-8000-000000000009"));
  EXPECT_FALSE(fs::exists(svc_.Root + "/" + upload_id_ + "/" + Hash("carl@example.org") + ".json"));

  // Budget entries older than 24 h: the budget goes.
  auto [later, err2] = svc_.Sweep(base::Background(), now_.add(std::chrono::hours(25)));
  EXPECT_FALSE(err2) << err2.text();
  EXPECT_FALSE(fs::exists(ShareDir() + "/send-budget.json"));
  // By 25 hours Ann's state has expired as well, so nothing is left in the directory and it is
  // removed too.
  EXPECT_FALSE(fs::exists(ShareDir()));
}

// Kills a child process right after each of the three reported writes and lets the parent carry on
// from what is on disk. SIGKILL cannot be caught, so no cleanup code runs in the child. The
// parent's request must keep the stored epoch in each case.
TEST_F(RecipientOTPTest, KilledAfterEachWrite) {
  for (int step = 1; step <= 3; ++step) {
    fs::remove_all(svc_.Root);
    fs::remove_all(svc_.Outbox.Root);
    Service dying = svc_;
    dying.AfterWrite = [step](int at) {
      if (at == step) ::raise(SIGKILL);
    };
    base::Result<base::testing::ChildResult> child =
        base::testing::RunInChild([&] { return dying.RequestCode(Ask()).text(); });
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(WIFSIGNALED(child->status) && WTERMSIG(child->status) == SIGKILL) << step;
    base::Result<state> before = State();
    ASSERT_TRUE(before) << step;
    ASSERT_FALSE(svc_.RequestCode(Ask())) << step;
    base::Result<state> after = State();
    ASSERT_TRUE(after) << step;
    EXPECT_EQ(after->Epoch, before->Epoch) << step;
    // One entry per mail queued: after the epoch alone the next request
    // mails; after the entry or the job it waits out the cooldown.
    EXPECT_EQ(BudgetSize(), 1u) << step;
    // After step 2 the entry exists without its job, so the next request is held back and no mail
    // is queued. Step 1 has no entry yet and mails now; step 3 already has its job.
    EXPECT_EQ(Jobs().size(), step == 2 ? 0u : 1u) << step;
  }
}

// All eight calls succeed at the same clock time. The first one through the lock queues the job;
// the others find its entry and return without sending.
TEST_F(RecipientOTPTest, ConcurrentRequestsQueueOneJob) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] { EXPECT_FALSE(svc_.RequestCode(Ask())); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(BudgetSize(), 1u);
}

}  // namespace
}  // namespace torvex::publicshares::recipientotp
