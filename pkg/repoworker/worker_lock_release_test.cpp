// The lock release ticket handlers against a real request store, with the
// lock authority and the projector as stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/files.hpp"
#include "pkg/control/v1/lock_release.hpp"
#include "pkg/repoworker/ticket_testing.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using testing::MakeTicket;

constexpr char kRepo[] = "e4000001-1111-4222-8333-444444444444";
constexpr char kRealm[] = "a4000001-1111-4222-8333-444444444444";
constexpr char kHolder[] = "c4000001-1111-4222-8333-444444444444";
constexpr char kHolderRealm[] = "a4000002-1111-4222-8333-444444444444";
// The token SetUp gives the held lock and Ask sends by default, so a plain Ask matches the live
// lock.
constexpr char kToken[] = "opaquelocktoken:9";
const std::string kPath = "docs/plan.odt";

// Looks locks up by path alone and ignores the repository. Tests change the map or the flag
// between calls to move the lock under a stored request.
class Locks final : public LockReleaseAuthority {
 public:
  std::map<std::string, LockReleaseObservation> held;  // by path
  bool fail = false;
  base::Result<std::optional<LockReleaseObservation>> InspectLock(
      const base::Context&, const std::string&, const std::string& path) const override {
    // A failed inspection is an error, while a missing lock below is a success with an empty
    // optional; the handlers answer the two with different codes.
    if (fail) return base::Fail(base::Error::New("svnadmin failed"));
    auto it = held.find(path);
    if (it == held.end()) return std::optional<LockReleaseObservation>();
    return std::optional<LockReleaseObservation>(it->second);
  }
};

class Projector final : public LockReleaseProjector {
 public:
  mutable std::vector<LockReleaseRecord> projected;
  bool fail = false;
  base::Error PublishLockRelease(const base::Context&, const LockReleaseRecord& r) const override {
    // Recorded before the failure flag is looked at, so failed attempts count as well. The vector
    // is mutable because the interface method is const.
    projected.push_back(r);
    return fail ? base::Error::New("svn commit failed") : base::Error();
  }
};

// The single repository is active, which leaves the access argument to decide whether the write
// check passes.
Session SessionOf(const std::string& client, const std::string& realm, const std::string& access) {
  Session s;
  s.ClientID = client;
  s.RealmID = realm;
  clientview::Repository r;
  r.repo_id = kRepo;
  r.access = access;
  r.state = "active";
  s.Repositories = {r};
  return s;
}

class WorkerLockReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("worker-lock-release-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // Kept under its concrete type because Root and Now are set here and Root is read by a test.
    // The requests directory itself is not created here; RequestRefusals relies on its absence.
    store_ = std::make_shared<FileLockReleaseStore>();
    store_->Root = dir_ + "/requests";
    store_->Now = [this] { return now_; };
    worker_.LockReleases = store_;
    worker_.LockAuthority = locks_;
    worker_.LockProjector = projector_;
    worker_.Now = [this] { return now_; };
    locks_->held[kPath] = {kToken, kHolder, kHolderRealm};
  }
  void TearDown() override { fs::remove_all(dir_); }

  Answer Ask(const Session& s = SessionOf(testing::kTicketClient, kRealm, "rw"),
             const std::string& token = kToken) {
    return worker_.Handle(base::Background(), s,
                          MakeTicket(std::string(v1::kRequestLockRelease),
                                     std::string(R"({"repo_id":")") + kRepo + R"(","path":")" +
                                         kPath + R"(","observed_lock_id":")" + token + "\"}"));
  }
  Answer Decide(std::string_view type, const std::string& request_id, const Session& s) {
    v1::Ticket t = MakeTicket(std::string(type), R"({"request_id":")" + request_id + "\"}");
    // Decisions come from the holder as well as the requester, so the ticket takes the client of
    // whichever session sends it.
    t.client_id = s.ClientID;
    return worker_.Handle(base::Background(), s, t);
  }
  // For answers expected to succeed; a refusal fails the check and prints its message.
  // DecodePayload returns an error, so false means it decoded.
  static v1::LockReleaseResult Body(const Answer& a) {
    v1::LockReleaseResult body;
    EXPECT_EQ(a.first.status, "ok") << (a.first.error ? a.first.error->message : "");
    EXPECT_FALSE(v1::DecodePayload(a.first.result.text, body));
    return body;
  }
  // Gives "code: message" for a refusal and the bare status otherwise. It also checks that the
  // refusal came as a result, with no error in the second half of the pair.
  static std::string Code(const Answer& a) {
    EXPECT_FALSE(a.second) << a.second.text();
    return a.first.error ? a.first.error->code + ": " + a.first.error->message : a.first.status;
  }

  std::string dir_;
  // A fixed start makes expiry times exact: a request made now expires three hours later, at
  // 1,800,010,800.
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
  std::shared_ptr<FileLockReleaseStore> store_;
  std::shared_ptr<Locks> locks_ = std::make_shared<Locks>();
  std::shared_ptr<Projector> projector_ = std::make_shared<Projector>();
  Worker worker_;
};

// Checks that the holder in the projected record comes from the inspected lock and the requester's
// realm from the session, neither of which the ticket's payload carries.
TEST_F(WorkerLockReleaseTest, RequestIsStoredProjectedAndFoundAgain) {
  Answer first = Ask();
  v1::LockReleaseResult a = Body(first);
  EXPECT_EQ(a.state, "pending");
  EXPECT_EQ(a.repo_id, kRepo);
  EXPECT_EQ(a.path, kPath);
  EXPECT_EQ(a.observed_lock_id, kToken);
  EXPECT_EQ(a.expires_at, base::FormatRFC3339(now_.add(std::chrono::hours(3))));
  ASSERT_EQ(projector_->projected.size(), 1u);
  EXPECT_EQ(projector_->projected[0].holder_client_id, kHolder);
  EXPECT_EQ(projector_->projected[0].holder_realm_id, kHolderRealm);
  EXPECT_EQ(projector_->projected[0].requester_realm_id, kRealm);
  // The same request sent twice must find the first record by the store's key instead of opening a
  // second one.
  EXPECT_EQ(Body(Ask()).request_id, a.request_id);
}

// Walks through the refusals in turn, then the cases where a service is absent or the payload is
// malformed.
TEST_F(WorkerLockReleaseTest, RequestRefusals) {
  const Session reader = SessionOf(testing::kTicketClient, kRealm, "r");
  EXPECT_EQ(Code(Ask(reader)), "LOCK_RELEASE_FORBIDDEN: authenticated session cannot request this lock");
  EXPECT_EQ(Code(Ask(SessionOf(testing::kTicketClient, kRealm, "rw"), "opaquelocktoken:other")),
            "LOCK_RELEASE_STALE: the observed lock no longer exists");
  // The token still matches, so the request gets past the stale check and reaches the comparison
  // of holder and session.
  locks_->held[kPath].HolderClientID = testing::kTicketClient;
  EXPECT_EQ(Code(Ask()), "LOCK_RELEASE_SELF: the authenticated installation already holds this lock");
  locks_->held.clear();
  EXPECT_EQ(Code(Ask()), "LOCK_RELEASE_STALE: the observed lock no longer exists");
  locks_->fail = true;
  EXPECT_EQ(Code(Ask()), "LOCK_RELEASE_INSPECTION_FAILED: the authoritative lock could not be inspected");
  // None of the refusals so far may reach the store or the projector; the missing directory shows
  // that nothing was written.
  EXPECT_TRUE(projector_->projected.empty());
  EXPECT_FALSE(fs::exists(store_->Root));

  locks_->fail = false;
  locks_->held[kPath] = {kToken, kHolder, kHolderRealm};
  // With a valid lock back in place the request is stored first and fails at projection.
  projector_->fail = true;
  EXPECT_EQ(Code(Ask()), "LOCK_RELEASE_PROJECTION_FAILED: lock release request could not be projected");
  EXPECT_FALSE(fs::is_empty(store_->Root));  // recorded all the same

  // Has two of the three services; the missing projector alone must make the type unavailable.
  Worker bare;
  bare.LockReleases = store_;
  bare.LockAuthority = locks_;
  Answer none = bare.Handle(base::Background(), SessionOf(testing::kTicketClient, kRealm, "rw"),
                            MakeTicket(std::string(v1::kRequestLockRelease),
                                       std::string(R"({"repo_id":")") + kRepo + R"(","path":"a","observed_lock_id":"t"})"));
  EXPECT_EQ(Code(none), "LOCK_RELEASE_UNAVAILABLE: lock release requests are unavailable");

  // The extra field "x" must make the ticket fail with an error. Had it been accepted, path "a",
  // which is not held, would have given a stale refusal and left the error empty.
  Answer bad = worker_.Handle(base::Background(), SessionOf(testing::kTicketClient, kRealm, "rw"),
                              MakeTicket(std::string(v1::kRequestLockRelease),
                                         std::string(R"({"repo_id":")") + kRepo +
                                             R"(","path":"a","observed_lock_id":"t","x":1})"));
  EXPECT_TRUE(bad.second);
}

// The first two refusals share a code but come from different checks: the requester can write but
// is not the holder, while the holder with "r" is stopped by the write check before the store is
// asked.
TEST_F(WorkerLockReleaseTest, DecisionsByTheHolderAndByOthers) {
  const std::string id = Body(Ask()).request_id;
  const Session holder = SessionOf(kHolder, kHolderRealm, "rw");
  const Session requester = SessionOf(testing::kTicketClient, kRealm, "rw");

  EXPECT_EQ(Code(Decide(v1::kDismissLockRelease, id, requester)),
            "LOCK_RELEASE_FORBIDDEN: only the current lock holder can answer this request");
  EXPECT_EQ(Code(Decide(v1::kAcceptLockRelease, id, SessionOf(kHolder, kHolderRealm, "r"))),
            "LOCK_RELEASE_FORBIDDEN: authenticated session cannot answer this request");
  EXPECT_EQ(Code(Decide(v1::kAcceptLockRelease, "e4000009-1111-4222-8333-444444444444", holder)),
            "LOCK_RELEASE_NOT_FOUND: lock release request no longer exists");

  // Drops the projection made by the request, so the count below covers the acceptance alone.
  projector_->projected.clear();
  EXPECT_EQ(Body(Decide(v1::kAcceptLockRelease, id, holder)).state, "accepted");
  ASSERT_EQ(projector_->projected.size(), 1u);
  EXPECT_EQ(projector_->projected[0].state, "accepted");
  // A second answer gets the first one's state back.
  EXPECT_EQ(Body(Decide(v1::kDismissLockRelease, id, holder)).state, "accepted");
  // Any writer may have a finished request reconciled and read back.
  EXPECT_EQ(Body(Decide(v1::kDismissLockRelease, id, requester)).state, "accepted");
}

// The holder accepts each time, yet the state found by reconciling wins over that answer.
TEST_F(WorkerLockReleaseTest, DecisionsAfterTheLockWentOrTheWaitEnded) {
  const Session holder = SessionOf(kHolder, kHolderRealm, "rw");
  const std::string id = Body(Ask()).request_id;
  // With no lock at the path the request ends as "lock_gone". The first attempt fails at
  // projection, and the repeat finds the request finished, projects it and succeeds.
  locks_->held.clear();
  projector_->fail = true;
  EXPECT_EQ(Code(Decide(v1::kAcceptLockRelease, id, holder)),
            "LOCK_RELEASE_PROJECTION_FAILED: lock release state could not be projected");
  projector_->fail = false;
  EXPECT_EQ(Body(Decide(v1::kAcceptLockRelease, id, holder)).state, "lock_gone");

  // A new token at the same path lets a fresh request be made although the earlier one is
  // finished.
  locks_->held[kPath] = {"opaquelocktoken:10", kHolder, kHolderRealm};
  const std::string second = Body(Ask(SessionOf(testing::kTicketClient, kRealm, "rw"),
                                      "opaquelocktoken:10")).request_id;
  // Moves the clock exactly to the expiry time, which already counts as expired. The lock is still
  // held, so the state is not "lock_gone".
  now_ = now_.add(std::chrono::hours(3));
  EXPECT_EQ(Body(Decide(v1::kAcceptLockRelease, second, holder)).state, "expired");

  // The lock is inspected before the state is looked at, so even an expired request cannot be read
  // back while inspection fails.
  locks_->fail = true;
  EXPECT_EQ(Code(Decide(v1::kAcceptLockRelease, second, holder)),
            "LOCK_RELEASE_INSPECTION_FAILED: the authoritative lock could not be inspected");
}

}  // namespace
}  // namespace torvex::repoworker
