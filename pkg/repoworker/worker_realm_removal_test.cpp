/*
 * Tests the realm removal and repository recovery tickets from end to end through Worker::Handle.
 * The fixture joins a worker to a real file store in a temporary directory and to fake services
 * that return fixed records or fail on demand. The tests then look at three things: the answer,
 * what the store holds afterwards, and whether the same operation can still be continued by the
 * same or by another request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "base/json.hpp"
#include "pkg/control/v1/realm.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/ticket_testing.hpp"
#include "pkg/repoworker/worker.hpp"
#include "pkg/sshkey/testing.hpp"
#include "base/strings.hpp"

namespace torvex::repoworker {
namespace {

namespace v1 = control::v1;

constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOperation = "99999999-2222-4333-8444-555555555555";

using testing::MakeTicket;

// One comment-free key made by ssh-keygen, shared by the tests.
const std::string& Key() {
  // Both statics are set up once, on the first call, and in this order: the key is generated
  // inside dir, so dir has to exist before it. Later calls return the same text without running
  // the generator again.
  static sshkey::testing::KeyDir dir;
  static const std::string key(
      base::TrimSpace(sshkey::testing::ReadText(dir.Generate("k", "ed25519", "") + ".pub")));
  return key;
}

// The email is pasted into the JSON as it is, so it must hold no quotes or backslashes.
std::string RequestPayload(const std::string& email) {
  return R"({"notification_email":")" + email +
         R"(","erasure_requested":false,"recovery_public_key":")" + Key() + R"("})";
}

std::string RecoveryPayload() {
  return R"({"repo_id":"d1000000-0000-4000-8000-000000000000","recovery_public_key":")" + Key() +
         R"("})";
}

// The number becomes the first eight hex digits, so Request(1) starts with 00000001 and different
// numbers give different request ids.
std::string Request(int n) { return fmt::format("{:08x}-2222-4333-8444-555555555555", n); }

// One archive of size 9 with a digest of 64 letters. All three times are the same instant, so
// tests cannot tell them apart by value.
RecoveryManifest Manifest() {
  const base::Time t = base::Time::FromUnix(1'900'000'000);
  return RecoveryManifest{std::string(kRecoveryManifestSchema), kOperation, kRealm,
                          {{"e1000000-0000-4000-8000-000000000000",
                            "d1000000-0000-4000-8000-000000000000", std::string(64, 'a'), 9}},
                          t, t, t};
}

// Answers like a coordinator whose mailed code is "BBBBBBBBBBBBBBBBBBBBBBBB".
struct FakeRemoval final : RealmRemovalService {
  mutable int confirms = 0;
  base::Result<RealmRemovalRecord> Request(const base::Context&, const Session&, std::string_view,
                                           const RealmRemovalRequest& r) const override {
    // This one address plays the failing service; any other address succeeds.
    if (r.notification_email == "fail@example.org") return base::Fail(base::Error::New("no address"));
    RealmRemovalRecord rec;
    // Two clients, one owned repository and no foreign grant give the counts 2, 1 and 0. As they
    // all differ, a mix-up between the fields of the answer would show.
    rec.scope.ClientIDs = {kClient, kRealm};
    rec.scope.OwnedRepoIDs = {kRealm};
    // The half second checks that fractions survive formatting: 1900000000 seconds and 500000000
    // nanoseconds become 2030-03-17T17:46:40.5Z.
    rec.expires_at = base::Time::FromUnix(1'900'000'000, 500'000'000);
    return rec;
  }
  base::Result<std::pair<RealmRemovalRecord, RecoveryManifest>> Confirm(
      const base::Context&, const Session&, std::string_view, std::string_view code) const override {
    // Counted before the code is compared, so refused codes count as well.
    ++confirms;
    if (code != "BBBBBBBBBBBBBBBBBBBBBBBB") return base::Fail(base::Error::New("realm removal OTP invalid"));
    RealmRemovalRecord rec;
    rec.state = std::string(kRemovalCompleted);
    rec.request.erasure_requested = true;
    return std::pair{rec, Manifest()};
  }
};

struct FakeRecovery final : RepositoryRecoveryService {
  bool fail = false;
  base::Result<RecoveryManifest> Prepare(const base::Context&, const Session&, std::string_view,
                                         std::string_view, std::string_view) const override {
    if (fail) return base::Fail(base::Error::New("repository deletion receipt not found"));
    return Manifest();
  }
};

// The fakes are kept as members next to the worker that shares them, so a test can change or read
// them between two calls. The session starts out allowed to create repositories, and tests take
// that right away where they need a refusal.
class RemovalHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("removal-handlers-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto store = NewFileStore(dir_ + "/results");
    ASSERT_TRUE(store);
    worker_.Store = std::shared_ptr<ResultStore>(std::move(*store));
    worker_.RealmRemoval = removal_;
    worker_.RepositoryRecovery = recovery_;
    worker_.RecoveryAdminContact = "admin@example.org";
    worker_.DataErasureMaxDays = 30;
    worker_.Now = [] { return base::Time::FromUnix(1'767'225'600); };
    session_.ClientID = kClient;
    session_.RealmID = kRealm;
    session_.CanCreateRepositories = true;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Answer Handle(const v1::Ticket& t) { return worker_.Handle(base::Background(), session_, t); }

  std::string dir_;
  std::shared_ptr<FakeRemoval> removal_ = std::make_shared<FakeRemoval>();
  std::shared_ptr<FakeRecovery> recovery_ = std::make_shared<FakeRecovery>();
  Worker worker_;
  Session session_;
};

TEST_F(RemovalHandlersTest, RequestAnswersCountsAndContact) {
  auto [result, err] = Handle(MakeTicket("REALM_REMOVE_REQUEST", RequestPayload("o@example.org"), Request(1)));
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(result.status, v1::kStatusOk) << result.error->message;
  v1::RealmRemoveRequestResult body;
  ASSERT_FALSE(base::json::Decode(result.result.text, body, base::json::Mode::kStrict));
  EXPECT_EQ(body.expires_at, "2030-03-17T17:46:40.5Z");
  EXPECT_EQ(body.active_client_count, 2);
  EXPECT_EQ(body.owned_repository_count, 1);
  EXPECT_EQ(body.foreign_grant_count, 0);
  EXPECT_EQ(body.admin_contact, "admin@example.org");

  auto [replay, err2] = Handle(MakeTicket("REALM_REMOVE_REQUEST", RequestPayload("o@example.org"), Request(1)));
  EXPECT_FALSE(err2);
  EXPECT_EQ(replay.completed_at, result.completed_at);
  EXPECT_EQ(replay.status, v1::kStatusOk);
  // A new store under another directory knows nothing of the operation, so a request with a
  // different id can use it and reach the service.
  worker_.Store = std::shared_ptr<ResultStore>(std::move(*NewFileStore(dir_ + "/other")));
  auto [retry, err3] = Handle(MakeTicket("REALM_REMOVE_REQUEST", RequestPayload("fail@example.org"), Request(3)));
  ASSERT_FALSE(err3) << err3.text();
  EXPECT_EQ(retry.error->code, "REALM_REMOVE_REQUEST_RETRY");
  // Load gives a result around an optional. The star opens the result, and the check is that the
  // optional inside is empty, so the retry answer was not saved.
  EXPECT_FALSE(*worker_.Store->Load(kOperation, "REALM_REMOVE_REQUEST"));
  EXPECT_TRUE(Handle(MakeTicket("REALM_REMOVE_REQUEST", R"({"bogus":1})", Request(2))).second);
}

// Sends a wrong code from request 1 and the right one from request 2, both under one operation.
// The second can succeed only if the failed attempt neither stored an answer nor bound the
// operation to request 1.
TEST_F(RemovalHandlersTest, WrongCodeLeavesTheOperationOpenForTheRightOne) {
  auto [wrong, err] = Handle(MakeTicket("REALM_REMOVE_CONFIRM", R"({"otp":"AAAAAAAAAAAAAAAAAAAAAAAA"})", Request(1)));
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(wrong.status, v1::kStatusError);
  EXPECT_EQ(wrong.error->code, "REALM_REMOVE_CONFIRM_RETRY");
  EXPECT_EQ(wrong.error->message, "realm removal OTP invalid");

  const v1::Ticket right = MakeTicket("REALM_REMOVE_CONFIRM", R"({"otp":"BBBBBBBBBBBBBBBBBBBBBBBB"})", Request(2));
  auto [done, err2] = Handle(right);
  ASSERT_FALSE(err2) << err2.text();
  ASSERT_EQ(done.status, v1::kStatusOk);
  v1::RealmRemoveConfirmResult body;
  ASSERT_FALSE(base::json::Decode(done.result.text, body, base::json::Mode::kStrict));
  EXPECT_EQ(body.state, "completed");
  EXPECT_EQ(body.manifest.archives.size(), 1u);
  EXPECT_TRUE(body.erasure_requested);
  EXPECT_EQ(body.erasure_max_days, 30);

  // Replayed to its own request; any other request is refused by the binding.
  auto [replay, err3] = Handle(right);
  ASSERT_FALSE(err3);
  EXPECT_EQ(replay.completed_at, done.completed_at);
  EXPECT_EQ(replay.status, v1::kStatusOk);
  // One call for the wrong code and one for the right code. The replay added none, so it was
  // answered without the service.
  EXPECT_EQ(removal_->confirms, 2);
  EXPECT_TRUE(Handle(MakeTicket("REALM_REMOVE_CONFIRM", R"({"otp":"AAAAAAAAAAAAAAAAAAAAAAAA"})", Request(1))).second);
}

// Sends one ticket three times: the service fails, then the session lacks the right, then both are
// in order. Only the last answer may end up in the store.
TEST_F(RemovalHandlersTest, RecoveryRetryIsNotStored) {
  recovery_->fail = true;
  auto [retry, err] = Handle(MakeTicket("PREPARE_REPOSITORY_RECOVERY", RecoveryPayload(), Request(1)));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(retry.error->code, "REPOSITORY_RECOVERY_RETRY");
  EXPECT_FALSE(*worker_.Store->Load(kOperation, "PREPARE_REPOSITORY_RECOVERY"));

  session_.CanCreateRepositories = false;
  // The service works again before the gated call, so that refusal can only come from the
  // session's missing right.
  recovery_->fail = false;
  auto [gated, err2] = Handle(MakeTicket("PREPARE_REPOSITORY_RECOVERY", RecoveryPayload(), Request(1)));
  ASSERT_FALSE(err2);
  EXPECT_EQ(gated.error->code, "DELETE_REPOSITORY_FORBIDDEN");
  session_.CanCreateRepositories = true;
  auto [ok, err3] = Handle(MakeTicket("PREPARE_REPOSITORY_RECOVERY", RecoveryPayload(), Request(1)));
  ASSERT_FALSE(err3) << err3.text();
  ASSERT_EQ(ok.status, v1::kStatusOk);
  EXPECT_TRUE(*worker_.Store->Load(kOperation, "PREPARE_REPOSITORY_RECOVERY"));
}

}  // namespace
}  // namespace torvex::repoworker
