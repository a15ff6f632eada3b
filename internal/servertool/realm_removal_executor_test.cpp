/*
 * Drives the removal executor with a record store in a temporary directory and fake services, and
 * checks which calls it makes, in what order, and what a second run adds. The fakes share one
 * World through raw pointers: each call is logged, may fail once on demand, and otherwise applies
 * its effect unless an earlier call did. Comparing the call log with the effect count therefore
 * separates a harmless repeat from work done twice. Confirmed() takes a removal through begin and
 * confirm, the tests hand the record to Execute, and State() reads the outcome back from the
 * store.
 */
#include "internal/servertool/realm_removal_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/servertool/realm_recovery.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::servertool {
namespace {

namespace rw = repoworker;

constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
const std::string kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kC1 = "c1000000-0000-4000-8000-000000000000";
const std::string kC2 = "c2000000-0000-4000-8000-000000000000";
const std::string kRepo1 = "d1000000-0000-4000-8000-000000000000";
const std::string kRepo2 = "d2000000-0000-4000-8000-000000000000";
// Goes into the third list of the scope. The fakes expect it in the grant withdrawal and never in
// a deletion, unlike the two repositories above.
const std::string kForeign = "f1000000-0000-4000-8000-000000000000";

TEST(RealmRemovalDeletionIDTest, NameBasedInTheOIDNamespace) {
  // uuid5(NAMESPACE_OID, "<op>:<repo>:delete"), computed independently.
  EXPECT_EQ(realmRemovalDeletionID(kOp, kRepo1), "7b19a173-6081-5454-8020-df92488d8cca");
  // The repository is part of the name, so one operation that deletes two repositories gets two
  // ids. The fake backend and the fake archives both key on these ids.
  EXPECT_NE(realmRemovalDeletionID(kOp, kRepo2), realmRemovalDeletionID(kOp, kRepo1));
}

// The side effects of a removal, each idempotent as the real services are:
// `effects` counts what actually changed, `calls` every call made.
struct World {
  std::set<std::string> deleted;  // deletion ids done
  bool fenced = false;
  std::set<std::string> revoked;
  bool grants_withdrawn = false;
  bool gui_removed = false;
  bool erasure_accepted = false;
  bool active_data_deleted = false;
  int shares_deleted = 0;
  int effects = 0;
  std::vector<std::string> calls;
  std::string fail_at;  // the call that fails once

  // The name is logged before the failure check, so a failed call still shows up in `calls`. A
  // base::Error tests true when it holds a failure, which is why the callers can write `if (err =
  // Call(...))` and why `{}` means success.
  base::Error Call(const std::string& name) {
    calls.push_back(name);
    if (name == fail_at) {
      // Cleared on the first hit so that the same World lets the call through on the next run,
      // which is what the rerun test depends on.
      fail_at.clear();
      return base::Error::New("injected failure at " + name);
    }
    return {};
  }
  // Counts the change from false to true and nothing after it: two calls on one flag add 1 to
  // `effects`, not 2.
  void Effect(bool& done) {
    if (!done) ++effects;
    done = true;
  }
};

// Holds the World without owning it; the fixture keeps it alive longer than the executor that owns
// the fakes.
struct FakeBackend final : rw::Backend {
  World* w;
  explicit FakeBackend(World* world) : w(world) {}
  base::Result<rw::Repository> Create(const base::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return base::Fail(base::Error::New("not used"));
  }
  base::Result<base::Time> Delete(const base::Context&, const std::string& deletion,
                                  const std::string& realm, const std::string& repo) override {
    if (base::Error err = w->Call("delete " + repo)) return base::Fail(err);
    EXPECT_EQ(realm, kRealm);
    // The id must come from the operation and the repository alone. A rerun that made up a new id
    // would be counted as a second deletion below.
    EXPECT_EQ(deletion, realmRemovalDeletionID(kOp, repo));
    // insert() reports whether the id was new, so repeating a deletion succeeds without raising
    // `effects`, and the same time is returned either way.
    if (w->deleted.insert(deletion).second) ++w->effects;
    return base::Time::FromUnix(1'900'000'000);
  }
};

struct FakeRevoker final : realmRemovalRevoker {
  World* w;
  explicit FakeRevoker(World* world) : w(world) {}
  base::Error FenceRealmRemoval(std::string_view realm, std::string_view op,
                                const std::vector<std::string>& clients) const override {
    // Each fake makes its Call before checking arguments and before applying its effect, so an
    // injected failure leaves the World unchanged apart from the log.
    if (base::Error err = w->Call("fence")) return err;
    EXPECT_EQ(realm, kRealm);
    EXPECT_EQ(op, kOp);
    EXPECT_EQ(clients, (std::vector<std::string>{kC1, kC2}));
    w->Effect(w->fenced);
    return {};
  }
  base::Result<std::vector<std::string>> RevokeRealmRemoval(
      const base::Context&, std::string_view, std::string_view,
      const std::vector<std::string>& clients, std::string_view reason) const override {
    if (base::Error err = w->Call("revoke")) return base::Fail(err);
    EXPECT_EQ(reason, "realm removal confirmed");
    // Guards the order across two calls: the fence has to be in place before clients are revoked,
    // even when the two happen in different runs.
    EXPECT_TRUE(w->fenced) << "revocation needs the fence";
    // Collects the clients this call newly revoked. A first call with two clients returns both and
    // adds 2 to `effects`; a repeat returns an empty list and adds nothing.
    std::vector<std::string> now;
    for (const std::string& c : clients) {
      if (w->revoked.insert(c).second) {
        ++w->effects;
        now.push_back(c);
      }
    }
    return now;
  }
};

struct FakeGrants final : realmRemovalGrantPublisher {
  World* w;
  explicit FakeGrants(World* world) : w(world) {}
  base::Error WithdrawRealmGrants(const base::Context&, const std::string&,
                                  const std::vector<std::string>& repos) const override {
    if (base::Error err = w->Call("withdraw")) return err;
    // The realm's own repositories must not appear here, since they go through deletion instead.
    EXPECT_EQ(repos, std::vector<std::string>{kForeign});
    w->Effect(w->grants_withdrawn);
    return {};
  }
};

struct FakeErasure final : realmRemovalErasure {
  World* w;
  explicit FakeErasure(World* world) : w(world) {}
  base::Error Accept(const rw::RealmRemovalRecord& r, std::int64_t days) const override {
    if (base::Error err = w->Call("accept")) return err;
    // Matches ErasureMaxDays as set in SetUp, so this also checks that the executor passes its
    // configured limit on.
    EXPECT_EQ(days, 90);
    EXPECT_TRUE(r.request.erasure_requested);
    w->Effect(w->erasure_accepted);
    return {};
  }
  base::Error MarkActiveDataDeleted(std::string_view) const override {
    if (base::Error err = w->Call("mark erased")) return err;
    w->Effect(w->active_data_deleted);
    return {};
  }
};

struct FakeShares final : realmPublicShareEraser {
  World* w;
  explicit FakeShares(World* world) : w(world) {}
  base::Result<std::int64_t> DeleteRealm(std::string_view) const override {
    if (base::Error err = w->Call("shares")) return base::Fail(err);
    // Acts as if the realm had two shares: the first successful call deletes 2 and later ones 0,
    // so the total contribution to `effects` stays at 2.
    const int n = w->shares_deleted == 0 ? 2 : 0;
    w->shares_deleted += n;
    w->effects += n;
    return n;
  }
};

struct FakeGUI final : realmGUIBlobEraser {
  World* w;
  explicit FakeGUI(World* world) : w(world) {}
  base::Error DeleteRealm(std::string_view) const override {
    if (base::Error err = w->Call("gui")) return err;
    w->Effect(w->gui_removed);
    return {};
  }
};

// Archives of every deleted repository, with deadlines the test sets.
struct FakeArchives final : rw::DeletionRecords {
  World* w;
  explicit FakeArchives(World* world) : w(world) {}
  base::Result<rw::DeletionReceipt> Receipt(const base::Context&, std::string_view,
                                            std::string_view,
                                            std::string_view) const override {
    return base::Fail(base::Error::New("not used"));
  }
  base::Result<std::optional<rw::DeletionArchive>> Archive(const std::string&,
                                                           std::string_view repo,
                                                           std::string_view deletion) const override {
    if (base::Error err = w->Call("archive " + std::string(repo))) return base::Fail(err);
    // An archive exists only once FakeBackend::Delete has recorded the same deletion id. Asking
    // too early gives an empty optional, which is not an error.
    if (!w->deleted.contains(std::string(deletion))) return std::optional<rw::DeletionArchive>();
    const std::string id = repo == kRepo1 ? "e1000000-0000-4000-8000-000000000000"
                                          : "e2000000-0000-4000-8000-000000000000";
    return std::optional<rw::DeletionArchive>(rw::DeletionArchive{
        {id, std::string(repo), std::string(64, 'a'), 10}, base::Time::FromUnix(1'900'000'000)});
  }
  base::Result<std::optional<base::Time>> Promote(const std::string&, std::string_view repo,
                                                  std::string_view,
                                                  base::Duration) const override {
    if (base::Error err = w->Call("promote " + std::string(repo))) return base::Fail(err);
    return std::optional<base::Time>(base::Time::FromUnix(1'900'000'000));
  }
};

// Fixture whose SetUp and TearDown are also called by hand, when a test needs several removals
// under the one fixed operation id. SetUp replaces the executor's fields but leaves the World as
// it was, so such tests reset `w_` themselves.
class ExecutorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // `dir_` is still empty if the temporary directory could not be made, and then there is
    // nothing to delete.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("executor-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    ex_.Store.Root = dir_ + "/realm-removals";
    ex_.Store.OTPPepper = std::string(32, 'p');
    ex_.Store.TTL = std::chrono::hours(1);
    ex_.Store.Attempts = 3;
    ex_.Backend = std::make_shared<FakeBackend>(&w_);
    auto recovery = std::make_shared<realmRecoveryPublisher>();
    recovery->Archives = std::make_shared<FakeArchives>(&w_);
    recovery->Manifests.Root = dir_ + "/recovery-manifests";
    recovery->Keys.Root = dir_ + "/recovery-keys";
    // A fixed clock, 100,000,000 seconds before the time the fake archives report, keeps the
    // outcome independent of the day the test runs.
    recovery->Now = [] { return base::Time::FromUnix(1'800'000'000); };
    ex_.Recovery = recovery;
    ex_.Publisher = std::make_shared<FakeGrants>(&w_);
    ex_.Activation = std::make_shared<FakeRevoker>(&w_);
    ex_.Erasure = std::make_shared<FakeErasure>(&w_);
    ex_.PublicShares = std::make_shared<FakeShares>(&w_);
    ex_.GUIBlobs = std::make_shared<FakeGUI>(&w_);
    ex_.ErasureMaxDays = 90;
  }

  // A removal confirmed with its mailed code, in the state "deleting".
  rw::RealmRemovalRecord Confirmed(bool erasure, std::vector<std::string> owned = {kRepo1, kRepo2}) {
    // The key pair is generated once per fixture and reused, because only its public half is
    // needed and repeated set-ups can share it.
    if (key_.empty()) {
      key_ = std::string(base::TrimSpace(
          sshkey::testing::ReadText(keys_.Generate("recovery", "ed25519", "") + ".pub")));
    }
    rw::RealmRemovalScope scope{{kC1, kC2}, std::move(owned), {kForeign}};
    base::Result<rw::RealmRemovalBegun> begun = ex_.Store.BeginOperation(
        kOp, kRealm, scope, {"owner@example.org", erasure, key_});
    EXPECT_TRUE(begun) << begun.error().text();
    // Uses the code returned by BeginOperation directly, so no mail has to be read.
    base::Result<rw::RealmRemovalRecord> r = ex_.Store.Confirm(kOp, begun->code);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  std::string State() { return ex_.Store.Load(kOp)->state; }

  std::string dir_;
  sshkey::testing::KeyDir keys_;
  std::string key_;
  // Declared before `ex_` so that it is destroyed after the fakes, which point into it.
  World w_;
  realmRemovalExecutor ex_;
  base::Context ctx_ = base::Background();
};

TEST_F(ExecutorTest, RunsEveryStepInOrder) {
  ASSERT_FALSE(ex_.Execute(ctx_, Confirmed(true)));
  EXPECT_EQ(State(), rw::kRemovalCompleted);
  // All deletions come before the first promotion, and each repository is promoted before its
  // archive is looked up. Grants and clients follow once the recovery manifest can be written.
  EXPECT_EQ(w_.calls,
            (std::vector<std::string>{"fence", "accept", "delete " + kRepo1, "delete " + kRepo2,
                                      "promote " + kRepo1, "archive " + kRepo1,
                                      "promote " + kRepo2, "archive " + kRepo2, "withdraw",
                                      "revoke", "gui", "shares", "mark erased"}));
  base::Result<rw::RecoveryManifest> m =
      rw::RecoveryManifestStore{dir_ + "/recovery-manifests"}.Load(kOp);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->archives.size(), 2u);
}

// A run stopped by a failure at any step is finished by the next run with
// the stored record, and every effect happens exactly once.
TEST_F(ExecutorTest, RerunAfterEachFailureRepeatsNothing) {
  // One step per kind of call. For the deletions and archives the second repository is chosen, so
  // the run stops with the first one already handled.
  const std::vector<std::string> steps = {
      "fence",    "accept", "delete " + kRepo2, "promote " + kRepo1, "archive " + kRepo2,
      "withdraw", "revoke", "gui",              "shares",            "mark erased"};
  int full_effects = -1;
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    TearDown();  // each step starts from a fresh directory
    SetUp();
    // Assigned in place, so the pointers the new fakes took in SetUp stay valid while the log and
    // effects start from zero.
    w_ = World{};
    w_.fail_at = step;
    base::Error first = ex_.Execute(ctx_, Confirmed(true));
    ASSERT_TRUE(first);
    // The text must match exactly, so the executor has to pass a service error on without adding
    // to it.
    EXPECT_EQ(first.text(), "injected failure at " + step);
    const std::string stopped = State();
    const std::vector<std::string> before = w_.calls;
    w_.calls.clear();

    // Reloaded because the first run may have advanced the state; the record Confirmed() returned
    // would still say "deleting".
    base::Result<rw::RealmRemovalRecord> stored = ex_.Store.Load(kOp);
    ASSERT_TRUE(stored);
    base::Error second = ex_.Execute(ctx_, *stored);
    ASSERT_FALSE(second) << second.text();
    EXPECT_EQ(State(), rw::kRemovalCompleted);
    // The first step's total becomes the reference for the others, and the sum after the loop ties
    // it to a fixed number.
    if (full_effects < 0) full_effects = w_.effects;
    EXPECT_EQ(w_.effects, full_effects);
    // The finished states' steps are skipped on the rerun.
    auto called = [&](const std::string& name) {
      return std::find(w_.calls.begin(), w_.calls.end(), name) != w_.calls.end();
    };
    // Beyond "deleting" the repositories are gone, so the rerun must not ask for them again. In
    // the "deleting" state a repeated call is allowed, as the deletion id makes it harmless.
    if (stopped != rw::kRemovalDeleting) {
      EXPECT_FALSE(called("delete " + kRepo1));
    }
    if (stopped == rw::kRemovalRevokeAllClients) {
      EXPECT_FALSE(called("withdraw"));
    }
    EXPECT_FALSE(before.empty());
  }
  // In order: fence 1, accept 1, deletions 2, withdrawal 1, clients 2, GUI 1, shares 2, erasure
  // mark 1, which is 11. Promotions and archive lookups change nothing in the World and are not
  // counted.
  EXPECT_EQ(full_effects, 1 + 1 + 2 + 1 + 2 + 1 + 2 + 1);  // fence .. mark erased
}

TEST_F(ExecutorTest, CompletedRecordOnlyAcceptsTheErasureAgain) {
  ASSERT_FALSE(ex_.Execute(ctx_, Confirmed(true)));
  w_.calls.clear();
  ASSERT_FALSE(ex_.Execute(ctx_, *ex_.Store.Load(kOp)));
  EXPECT_EQ(w_.calls, std::vector<std::string>{"accept"});
}

TEST_F(ExecutorTest, ErasureWithoutJournalStopsAfterTheFence) {
  // A missing journal is not caught by the completeness check up front; it matters once a record
  // asks for erasure, and by then the fence is up but no repository has been deleted.
  ex_.Erasure = nullptr;
  base::Error err = ex_.Execute(ctx_, Confirmed(true));
  EXPECT_TRUE(err.is(ErrDataErasureJournalUnavailable));
  EXPECT_EQ(err.text(), "data erasure journal is unavailable");
  EXPECT_EQ(w_.calls, std::vector<std::string>{"fence"});
  EXPECT_EQ(State(), rw::kRemovalDeleting);
}

TEST_F(ExecutorTest, WithoutErasureOrPublicSharesNeitherIsTouched) {
  ex_.PublicShares = nullptr;
  ex_.GUIBlobs = nullptr;
  // With no owned repositories there is nothing to delete, promote or look up. The erasure fake is
  // still installed, so its absence from the log shows that the record's flag decides.
  ASSERT_FALSE(ex_.Execute(ctx_, Confirmed(false, {})));
  EXPECT_EQ(State(), rw::kRemovalCompleted);
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"fence", "withdraw", "revoke"}));

  TearDown();
  SetUp();
  w_ = World{};
  ex_.PublicShares = nullptr;
  ASSERT_FALSE(ex_.Execute(ctx_, Confirmed(true, {})));
  EXPECT_EQ(w_.calls,
            (std::vector<std::string>{"fence", "accept", "withdraw", "revoke", "gui", "mark erased"}));
}

TEST_F(ExecutorTest, ADeletionFailureKeepsTheFenceAndTheState) {
  struct Unavailable final : rw::Backend {
    base::Result<rw::Repository> Create(const base::Context&, const std::string&,
                                        const std::string&, const std::string&) override {
      return base::Fail(base::Error::New("not used"));
    }
    base::Result<base::Time> Delete(const base::Context&, const std::string&, const std::string&,
                                    const std::string&) override {
      return base::Fail(base::Error::New("repository deletion is unavailable"));
    }
  };
  ex_.Backend = std::make_shared<Unavailable>();
  const rw::RealmRemovalRecord r = Confirmed(false, {kRepo1});
  // The same "deleting" record is run twice: the failure must repeat with the same text and leave
  // the state where a later run can resume.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(ex_.Execute(ctx_, r).text(), "repository deletion is unavailable");
    EXPECT_EQ(State(), rw::kRemovalDeleting);
  }
  EXPECT_TRUE(w_.fenced);
  EXPECT_TRUE(w_.revoked.empty());
}

TEST_F(ExecutorTest, IncompleteExecutorDoesNothing) {
  const rw::RealmRemovalRecord r = Confirmed(false);
  for (auto clear : std::vector<std::function<void(realmRemovalExecutor&)>>{
           [](realmRemovalExecutor& e) { e.Backend = nullptr; },
           [](realmRemovalExecutor& e) { e.Recovery = nullptr; },
           [](realmRemovalExecutor& e) { e.Publisher = nullptr; },
           [](realmRemovalExecutor& e) { e.Activation = nullptr; }}) {
    // Works on a copy, so each round lacks exactly one service while `ex_` keeps them all.
    realmRemovalExecutor bare = ex_;
    clear(bare);
    EXPECT_TRUE(bare.Execute(ctx_, r).is(ErrRealmRemovalExecutorIncomplete));
  }
  // The check has to come before the fence; otherwise a misconfigured executor would lock clients
  // out of a removal it cannot finish.
  EXPECT_TRUE(w_.calls.empty());
}

}  // namespace
}  // namespace torvex::servertool
