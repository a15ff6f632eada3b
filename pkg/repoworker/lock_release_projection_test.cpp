// The projection of lock release requests into client views, and the
// maintenance sweep, on a real service working copy committed with svn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/lock_release_testing.hpp"
#include "pkg/repoworker/lock_release_store.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testing::AuthorityRecords;
using testing::RunTool;

constexpr char kRepo[] = "e3000001-1111-4222-8333-444444444444";
constexpr char kOwnerRealm[] = "a3000001-1111-4222-8333-444444444444";
constexpr char kGuestRealm[] = "a3000002-1111-4222-8333-444444444444";
// Client ids rise from holder to requester to bystander, and the expected path lists below are
// written in that order.
constexpr char kHolder[] = "c3000001-1111-4222-8333-444444444444";     // owner realm
constexpr char kRequester[] = "c3000002-1111-4222-8333-444444444444";  // guest realm
constexpr char kBystander[] = "c3000003-1111-4222-8333-444444444444";  // owner realm
constexpr char kToken[] = "opaquelocktoken:7";

// Locks as a map from repository and path.
class MapAuthority final : public LockReleaseAuthority {
 public:
  // The key is the repository id, a slash and the path, as InspectLock builds it.
  std::map<std::string, LockReleaseObservation> locks;
  std::map<std::string, base::Error> failures;  // by repository
  base::Result<std::optional<LockReleaseObservation>> InspectLock(
      const base::Context&, const std::string& repo_id, const std::string& path) const override {
    // A failure set for a repository wins over its locks, so a test can make it uninspectable
    // without clearing the map.
    if (auto f = failures.find(repo_id); f != failures.end()) return base::Fail(f->second);
    auto it = locks.find(repo_id + "/" + path);
    // No lock is a successful answer holding an empty optional, distinct from a failed inspection.
    if (it == locks.end()) return std::optional<LockReleaseObservation>();
    return std::optional<LockReleaseObservation>(it->second);
  }
};

// The svn publish runner, recording the paths each call is handed.
class RecordingRunner final : public PublishRunner {
 public:
  RecordingRunner(std::string svn, std::string wc) : inner_(std::move(svn), std::move(wc)) {}
  // Mutable because Publish is const in the interface.
  mutable std::vector<std::vector<std::string>> handed;
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& paths,
                      const std::string& message) const override {
    // Recorded before the commit is tried, so an empty list proves that Publish was not called,
    // not merely that nothing was committed.
    handed.push_back(paths);
    return inner_.Publish(ctx, paths, message);
  }

 private:
  SVNPublishRunner inner_;
};

clientview::Repository Entry(const std::string& repo, const std::string& owner,
                             const std::string& access) {
  clientview::Repository e;
  e.repo_id = repo;
  e.display_name = "Repo";
  e.url = testing::RepoURL(repo);
  e.access = access;
  e.state = "active";
  // The owner stays the same whichever client's view holds the entry; the guest's copy also names
  // the owner realm.
  e.owner_realm_id = owner;
  e.attachment_policy = "optional";
  return e;
}

class LockReleaseProjectionTest : public ::testing::Test {
 protected:
  // Builds the records, lets the grant rebuild fill in the aliases, then commits it all. Tests
  // thus start from committed views, and a projection shows up as U lines, not A.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("lock-release-projection-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    service_ = std::make_unique<testing::ServiceRepository>(dir_);
    ASSERT_EQ(service_->Create(), "");
    records_ = AuthorityRecords(service_->wc());
    records_.Realm(kOwnerRealm, "owner-team");
    records_.Realm(kGuestRealm, "guest-team");
    records_.Repository(kRepo, kOwnerRealm);
    records_.Grant(kRepo, kOwnerRealm, kGuestRealm, "rw");
    records_.Client(kHolder, kOwnerRealm, "normal", "desktop", {Entry(kRepo, kOwnerRealm, "rw")});
    records_.Client(kRequester, kGuestRealm, "normal", "desktop", {Entry(kRepo, kOwnerRealm, "rw")});
    records_.Client(kBystander, kOwnerRealm, "normal", "desktop", {Entry(kRepo, kOwnerRealm, "rw")});
    publisher_.ServiceWC = service_->wc();
    publisher_.DataAuthzFile = dir_ + "/repos-authz";
    runner_ = std::make_shared<RecordingRunner>(testing::kSvn, service_->wc());
    publisher_.Runner = runner_;
    // The clock reads now_ at each call, so a test moves time for the publisher and the store
    // together by assigning that one field.
    publisher_.Now = [this] { return now_; };
    // Aliases as the grant rebuild writes them, all committed.
    ASSERT_FALSE(publisher_.RebuildGrantAuthority(base::Background()));
    // With --force, svn add walks the whole working copy, takes in what is unversioned and does
    // not complain about what is already added.
    ASSERT_EQ(RunTool(testing::kSvn, {"add", "-q", "--force", service_->wc()}).exit_code, 0);
    ASSERT_EQ(RunTool(testing::kSvn, {"commit", "-q", "-m", "records", service_->wc()}).exit_code, 0);

    store_.Root = dir_ + "/requests";
    store_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The guest client asks the holder for a lock. Tests that need several requests vary the path
  // and the token; a failure is recorded, but the record is still returned.
  LockReleaseRecord Ask(const std::string& path = "plan.odt", const std::string& token = kToken) {
    LockReleaseOutcome o = store_.Request(
        {kRepo, path, token, kRequester, kGuestRealm, kHolder, kOwnerRealm});
    EXPECT_FALSE(o.error) << o.error.text();
    return o.record;
  }
  std::vector<clientview::LockReleaseRequest> Entries(const std::string& client) {
    return records_.View(client).lock_release_requests;
  }
  // svnlook looks at the youngest revision when given none, so this must be read before anything
  // else commits.
  std::string Changed() {
    return RunTool(testing::kSvnlook, {"changed", "--", service_->repo()}).output;
  }
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void Project(const LockReleaseRecord& r) {
    base::Error err = publisher_.PublishLockRelease(base::Background(), r);
    ASSERT_FALSE(err) << err.text();
  }
  // Gives the number of requests removed and the errors met along the way.
  std::pair<int, base::Error> Sweep() { return store_.Sweep(base::Background(), &locks_, publisher_); }

  std::string dir_;
  // A fixed start, so ages and expiry are exact. The removal test repeats this number to set the
  // clock relative to the moment of the request.
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
  std::unique_ptr<testing::ServiceRepository> service_;
  // Holds an empty path only until SetUp knows where the service working copy lies.
  AuthorityRecords records_{""};
  std::shared_ptr<RecordingRunner> runner_;
  ServicePublisher publisher_;
  FileLockReleaseStore store_;
  MapAuthority locks_;
};

TEST_F(LockReleaseProjectionTest, FirstProjectionListsTheRequestInBothViewsInOneCommit) {
  // Read beforehand, since the rebuild in SetUp may already have raised the generations; the test
  // checks the difference.
  const std::int64_t holder_gen = records_.View(kHolder).generation;
  const std::int64_t requester_gen = records_.View(kRequester).generation;
  const long head = service_->Head();
  const LockReleaseRecord r = Ask();
  Project(r);

  // Two views changed but the head rises by one, so both went into the same commit.
  EXPECT_EQ(service_->Head(), head + 1);
  EXPECT_EQ(Changed(), "U   clients/" + std::string(kHolder) + "/view.json\nU   clients/" +
                           kRequester + "/view.json\n");
  EXPECT_EQ(RunTool(testing::kSvnlook, {"log", "--", service_->repo()}).output,
            "torvex: project lock release " + r.request_id + "\n");
  ASSERT_EQ(Entries(kRequester).size(), 1u);
  ASSERT_EQ(Entries(kHolder).size(), 1u);
  const clientview::LockReleaseRequest mine = Entries(kRequester)[0];
  EXPECT_EQ(mine.role, "requester");
  // Each side is shown the other's realm: the requester is the guest and sees owner-team, the
  // holder sees guest-team.
  EXPECT_EQ(mine.counterparty_realm_alias, "owner-team");
  EXPECT_EQ(mine.request_id, r.request_id);
  EXPECT_EQ(mine.state, "pending");
  EXPECT_EQ(mine.expires_at, r.expires_at);
  EXPECT_EQ(Entries(kHolder)[0].role, "holder");
  EXPECT_EQ(Entries(kHolder)[0].counterparty_realm_alias, "guest-team");
  // The bystander shares the holder's realm and lists the repository, but the record does not name
  // it, and that alone decides.
  EXPECT_TRUE(Entries(kBystander).empty());
  EXPECT_EQ(records_.View(kHolder).generation, holder_gen + 1);
  EXPECT_EQ(records_.View(kRequester).generation, requester_gen + 1);
  EXPECT_EQ(records_.View(kHolder).generated_at, now_);

  // Again: nothing changes, and svn is not even asked to commit.
  runner_->handed.clear();
  Project(r);
  EXPECT_TRUE(runner_->handed.empty());
  EXPECT_EQ(service_->Head(), head + 1);
  EXPECT_EQ(records_.View(kHolder).generation, holder_gen + 1);
}

TEST_F(LockReleaseProjectionTest, NewHolderTakesTheEntryAndRemovalDropsItEverywhere) {
  LockReleaseRecord r = Ask();
  Project(r);
  const long head = service_->Head();
  // Only the local copy changes, as the projection goes by the record it is handed. The bystander
  // belongs to the same realm as the old holder, so the requester's alias stays owner-team and its
  // entry compares equal.
  r.holder_client_id = kBystander;
  runner_->handed.clear();
  Project(r);
  // Only the two views that changed are committed; the requester's entry
  // names no holder and stays as it was.
  EXPECT_EQ(runner_->handed, (std::vector<std::vector<std::string>>{
                                 {records_.ViewPath(kHolder), records_.ViewPath(kBystander)}}));
  EXPECT_EQ(service_->Head(), head + 1);
  EXPECT_EQ(Changed(), "U   clients/" + std::string(kHolder) + "/view.json\nU   clients/" +
                           kBystander + "/view.json\n");
  EXPECT_TRUE(Entries(kHolder).empty());
  ASSERT_EQ(Entries(kBystander).size(), 1u);
  EXPECT_EQ(Entries(kBystander)[0].role, "holder");

  // The arguments are remove and allow_missing. Removal goes by request id over all views, so it
  // does not matter who the holder is now.
  ASSERT_FALSE(publisher_.publishLockRelease(base::Background(), true, true, r));
  EXPECT_TRUE(Entries(kRequester).empty());
  EXPECT_TRUE(Entries(kBystander).empty());
  // An empty status means that each view written was also committed.
  EXPECT_EQ(service_->Status(), "");
}

TEST_F(LockReleaseProjectionTest, MissingParticipantsAndConflictingAliases) {
  const LockReleaseRecord r = Ask();
  // Taken away on disk only. The holder's view is intact, yet it gets no entry below, because the
  // participants are checked before the first write.
  fs::remove(records_.ViewPath(kRequester));
  EXPECT_EQ(publisher_.PublishLockRelease(base::Background(), r).text(),
            "lock release projection target is missing");
  EXPECT_TRUE(Entries(kHolder).empty());
  // With allow_missing the remaining participant still gets its entry.
  ASSERT_FALSE(publisher_.publishLockRelease(base::Background(), false, true, r));
  EXPECT_EQ(Entries(kHolder).size(), 1u);

  // The holder's view names the same realm owner-team. The bystander takes no part in the request,
  // but aliases are compared across all views. The requester's view is still missing, so the
  // message also shows that this check comes before the one for participants.
  records_.WriteView(kBystander, kOwnerRealm, "normal", {Entry(kRepo, kOwnerRealm, "rw")}, 9,
                     "other-name");
  EXPECT_EQ(publisher_.PublishLockRelease(base::Background(), r).text(),
            "lock release projection found conflicting realm aliases");

  // ServiceWC is set but Runner is not; the call is refused before a view is read.
  ServicePublisher incomplete;
  incomplete.ServiceWC = service_->wc();
  EXPECT_EQ(incomplete.PublishLockRelease(base::Background(), r).text(),
            "lock release projector is incomplete");
}

TEST_F(LockReleaseProjectionTest, EntriesAreOrderedByCreationThenRequestID) {
  LockReleaseRecord a = Ask("a.txt");
  LockReleaseRecord b = a;
  b.path = "b.txt";
  // b must differ from a but share its created_at. The id goes to the far end: an a beginning with
  // 3 is paired with ffffffff, one beginning with c with 00000000.
  b.request_id = a.request_id < "8" ? "ffffffff-1111-4222-8333-444444444444"
                                    : "00000000-1111-4222-8333-444444444444";
  LockReleaseRecord c = a;
  c.path = "c.txt";
  c.request_id = "77777777-1111-4222-8333-444444444444";
  // One second older than the others, so c comes first whatever the ids are.
  c.created_at = a.created_at.add(std::chrono::seconds(-1));
  // Projected as b, a, c, so the oldest arrives last and merely appending would leave it at the
  // end.
  Project(b);
  Project(a);
  Project(c);
  std::vector<clientview::LockReleaseRequest> e = Entries(kHolder);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].request_id, c.request_id);
  // Either id may be the smaller one, hence min and max.
  EXPECT_EQ(e[1].request_id, std::min(a.request_id, b.request_id));
  EXPECT_EQ(e[2].request_id, std::max(a.request_id, b.request_id));
}

// A request that replaces an earlier one under the same key takes the
// earlier one's entries along.
TEST_F(LockReleaseProjectionTest, ReplacedRequestLeavesNoEntriesBehind) {
  // The projection matches entries by request id and leaves other ids alone, so without this
  // callback the first request's entries would stay in both views beside the second's.
  store_.BeforeReplace = [this](const LockReleaseRecord& old) {
    return publisher_.publishLockRelease(base::Background(), true, true, old);
  };
  const LockReleaseRecord first = Ask();
  Project(first);
  // The first request is finished before the same question is asked again.
  ASSERT_FALSE(store_.Respond(first.request_id, kHolder, "dismissed").error);
  now_ = now_.add(hours(4));
  // Repository, token and requester are the same, so the key is too, but the new request carries
  // an id of its own.
  const LockReleaseRecord second = Ask();
  ASSERT_NE(second.request_id, first.request_id);
  Project(second);
  for (const char* client : {kHolder, kRequester}) {
    ASSERT_EQ(Entries(client).size(), 1u) << client;
    EXPECT_EQ(Entries(client)[0].request_id, second.request_id) << client;
  }
}

// Revoking the requester's grant and deleting the repository both take the
// repository out of views that hold a request about it.
TEST_F(LockReleaseProjectionTest, RevocationAndDeletionDropTheEntries) {
  const LockReleaseRecord r = Ask();
  Project(r);
  records_.Grant(kRepo, kOwnerRealm, kGuestRealm, "", "revoked");
  ASSERT_EQ(RunTool(testing::kSvn, {"commit", "-q", "-m", "revoke", service_->wc()}).exit_code, 0);
  base::Error rebuilt = publisher_.RebuildGrantAuthority(base::Background());
  ASSERT_FALSE(rebuilt) << rebuilt.text();
  // The rebuild takes the repository out of the guest's view and the entry goes with it. The
  // holder's realm owns the repository, so its view keeps both.
  EXPECT_TRUE(records_.View(kRequester).repositories.empty());
  EXPECT_TRUE(Entries(kRequester).empty());
  EXPECT_EQ(Entries(kHolder).size(), 1u);
  // A view without the repository gets no entry back.
  Project(r);
  // The requester's view file still exists, so the check for participants passes; it is the
  // missing repository that leaves the view without a role.
  EXPECT_TRUE(Entries(kRequester).empty());

  // Deletion has to clear the holder's entry too, since the owner's views also lose the
  // repository.
  base::Error deleted = publisher_.Delete(base::Background(), kRepo, kOwnerRealm);
  ASSERT_FALSE(deleted) << deleted.text();
  EXPECT_TRUE(Entries(kHolder).empty());
  EXPECT_EQ(service_->Status(), "");
}

TEST_F(LockReleaseProjectionTest, SweepRecordsWhatTheLocksShow) {
  // Each request meets a different situation: no lock at its path, the same token still there, and
  // another token in its place.
  const LockReleaseRecord gone = Ask("gone.txt", "opaquelocktoken:1");
  const LockReleaseRecord held = Ask("held.txt", "opaquelocktoken:2");
  const LockReleaseRecord replaced = Ask("replaced.txt", "opaquelocktoken:3");
  locks_.locks[std::string(kRepo) + "/held.txt"] = {"opaquelocktoken:2", kHolder, kOwnerRealm};
  // The request was about token 3 and the path is now locked under 8, so the lock asked for no
  // longer exists and the request becomes stale, not lock_gone.
  locks_.locks[std::string(kRepo) + "/replaced.txt"] = {"opaquelocktoken:8", kHolder, ""};
  now_ = now_.add(std::chrono::minutes(1));
  auto [removed, err] = Sweep();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(store_.Get(gone.request_id).record.state, "lock_gone");
  // The whole record is compared a minute later, so a sweep that rewrote an unchanged request with
  // a new updated_at would fail here.
  EXPECT_EQ(store_.Get(held.request_id).record, held);
  EXPECT_EQ(store_.Get(replaced.request_id).record.state, "stale");
  // Every request is projected, in both views.
  EXPECT_EQ(Entries(kHolder).size(), 3u);
  EXPECT_EQ(Entries(kRequester).size(), 3u);
  for (const clientview::LockReleaseRequest& e : Entries(kRequester)) {
    EXPECT_EQ(e.state, e.path == "held.txt" ? "pending" : e.path == "gone.txt" ? "lock_gone" : "stale");
  }
  // A pass that changes nothing commits nothing.
  const long head = service_->Head();
  runner_->handed.clear();
  ASSERT_FALSE(Sweep().second);
  EXPECT_TRUE(runner_->handed.empty());
  EXPECT_EQ(service_->Head(), head);
  // Three hours and one minute after the request, the one still pending has run out, though its
  // lock is still held.
  now_ = now_.add(hours(3));
  Sweep();
  EXPECT_EQ(store_.Get(held.request_id).record.state, "expired");
  // The change is still committed: one commit for the one changed request.
  EXPECT_EQ(service_->Head(), head + 1);
  for (const clientview::LockReleaseRequest& e : Entries(kRequester)) {
    if (e.path == "held.txt") {
      EXPECT_EQ(e.state, "expired");
    }
  }
}

// Against real locks, each repository's locks are listed by one svnadmin
// run a pass, whatever the number of requests naming it.
TEST_F(LockReleaseProjectionTest, SweepListsEachRepositorysLocksOnce) {
  constexpr char kOther[] = "e3000002-1111-4222-8333-444444444444";
  testing::LockedRepositories repos(dir_);
  ASSERT_EQ(repos.Create(kRepo, {"held.txt", "gone.txt", "relocked.txt"}), "");
  ASSERT_EQ(repos.Create(kOther, {"a.txt", "b.txt"}), "");
  for (const auto& [repo, path] : std::vector<std::pair<std::string, std::string>>{
           {kRepo, "held.txt"}, {kRepo, "gone.txt"}, {kRepo, "relocked.txt"}, {kOther, "a.txt"},
           {kOther, "b.txt"}}) {
    ASSERT_EQ(repos.Lock(kHolder, repo, path).exit_code, 0) << path;
  }
  // The token is read from the live lock at this moment, so the requests must be made before the
  // unlocking below.
  auto ask = [&](const std::string& repo, const std::string& path) {
    LockReleaseOutcome o = store_.Request(
        {repo, path, repos.Token(repo, path), kRequester, kGuestRealm, kHolder, ""});
    EXPECT_FALSE(o.error) << o.error.text();
    return o.record;
  };
  const LockReleaseRecord held = ask(kRepo, "held.txt");
  const LockReleaseRecord gone = ask(kRepo, "gone.txt");
  const LockReleaseRecord relocked = ask(kRepo, "relocked.txt");
  const LockReleaseRecord a = ask(kOther, "a.txt");
  const LockReleaseRecord b = ask(kOther, "b.txt");
  ASSERT_EQ(repos.Unlock(kHolder, kRepo, "gone.txt").exit_code, 0);
  ASSERT_EQ(repos.Unlock(kHolder, kRepo, "relocked.txt").exit_code, 0);
  // Locking again after the unlock gives a new token, so this request ends as stale while gone.txt
  // ends as lock_gone.
  ASSERT_EQ(repos.Lock(kHolder, kRepo, "relocked.txt").exit_code, 0);
  ASSERT_EQ(repos.Unlock(kHolder, kOther, "b.txt").exit_code, 0);

  std::vector<std::vector<std::string>> runs;
  SVNAdminLockAuthority svnadmin;
  svnadmin.SVNAdmin = testing::kSvnadmin;
  svnadmin.RepositoriesRoot = repos.root();
  svnadmin.Run = [&](const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args) {
    // Notes the arguments and then runs the real command, so the count and the result come from
    // the same calls.
    runs.push_back(args);
    return runLockAuthorityCommand(ctx, program, args);
  };
  // The second pass expects the same two runs: a listing is shared within a pass but not kept for
  // the next, when locks may have changed.
  for (int pass = 0; pass < 2; ++pass) {
    runs.clear();
    // No view lists kOther, so its requests give no client a role and are swept without gaining
    // entries.
    auto [removed, err] = store_.Sweep(base::Background(), &svnadmin, publisher_);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(removed, 0);
    std::vector<std::vector<std::string>> want;
    for (const std::string& repo : {std::string(kRepo), std::string(kOther)}) {
      want.push_back({"lslocks", repos.repo(repo)});
    }
    // Sorted on both sides, because the order in which repositories are visited is not part of the
    // expectation.
    std::sort(runs.begin(), runs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(runs, want) << "pass " << pass;
  }
  EXPECT_EQ(store_.Get(held.request_id).record, held);
  EXPECT_EQ(store_.Get(gone.request_id).record.state, "lock_gone");
  EXPECT_EQ(store_.Get(relocked.request_id).record.state, "stale");
  EXPECT_EQ(store_.Get(a.request_id).record, a);
  EXPECT_EQ(store_.Get(b.request_id).record.state, "lock_gone");
}

// Removal needs three things at once: a finished request, a lock that is gone, and an age of seven
// days. The steps hold back one of the last two at a time.
TEST_F(LockReleaseProjectionTest, SweepRemovesFinishedRequestsOnlyOnceTheirLockIsGoneAndOld) {
  const LockReleaseRecord r = Ask();
  ASSERT_FALSE(store_.Respond(r.request_id, kHolder, "accepted").error);
  locks_.locks[std::string(kRepo) + "/plan.odt"] = {kToken, kHolder, kOwnerRealm};
  // Thirty days is far past the limit, but the lock is still there under the same token, so the
  // request stays.
  now_ = now_.add(hours(24 * 30));
  EXPECT_EQ(Sweep().first, 0);
  EXPECT_EQ(Entries(kRequester).size(), 1u);

  locks_.locks.clear();
  // The clock goes back to one second short of seven days, 604799 seconds after the request, and
  // nothing is removed. At exactly 604800 it is, so the limit itself counts as old enough.
  now_ = base::Time::FromUnix(1'800'000'000).add(hours(24 * 7) - std::chrono::seconds(1));
  EXPECT_EQ(Sweep().first, 0);
  now_ = base::Time::FromUnix(1'800'000'000).add(hours(24 * 7));
  auto [removed, err] = Sweep();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(store_.Get(r.request_id).error, ErrLockReleaseNotFound);
  // The entries leave the views together with the stored request; otherwise clients would go on
  // showing a request nobody can answer.
  EXPECT_TRUE(Entries(kRequester).empty());
  EXPECT_TRUE(Entries(kHolder).empty());
  EXPECT_EQ(service_->Status(), "");
}

TEST_F(LockReleaseProjectionTest, SweepOfDeletedAndUninspectableRepositories) {
  const LockReleaseRecord r = Ask();
  locks_.failures[kRepo] = base::Error::New("svnadmin: no such repository");
  auto [removed, err] = Sweep();
  EXPECT_EQ(err.text(), "lock release maintenance: svnadmin: no such repository");
  // Being unable to look is no proof that the lock is gone, so the error is reported and the
  // request stays pending.
  EXPECT_EQ(store_.Get(r.request_id).record.state, "pending");

  // The failure is still set for this repository, yet the next sweep succeeds: a repository
  // recorded as deleted has no lock left to wait for, and its request becomes lock_gone.
  repositoryRecord deleted = records_.RepoRecord(kRepo, kOwnerRealm, "deleted");
  records_.Repository(deleted);
  err = Sweep().second;
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(store_.Get(r.request_id).record.state, "lock_gone");
}

TEST_F(LockReleaseProjectionTest, SweepReportsBadEntriesAndGoesOn) {
  const LockReleaseRecord r = Ask();
  const std::string good = store_.Root + "/" + lockReleaseKey(kRepo, kToken, kRequester) + ".json";
  // The planted names are 64 hex digits and .json, so the sweep takes them for request files and
  // reports them instead of passing them over.
  const std::string link = store_.Root + "/" + std::string(64, 'a') + ".json";
  // The link leads to a valid record and is still refused, so the entry's kind matters, not only
  // its content.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string big = store_.Root + "/" + std::string(64, 'b') + ".json";
  // 65537 bytes is one more than 64 KiB.
  testing::WriteText(big, std::string(65537, ' '));
  const std::string moved = store_.Root + "/" + std::string(64, 'c') + ".json";
  // The content is a good record, but the file name is not the key computed from it.
  fs::copy_file(good, moved);
  auto [removed, err] = Sweep();
  EXPECT_EQ(removed, 0);
  // One line for each bad entry, joined into a single error; none of them ends the sweep.
  EXPECT_EQ(err.text(),
            "lock release maintenance: invalid lock release maintenance entry\n"
            "lock release maintenance: invalid lock release maintenance entry\n"
            "lock release maintenance: lock release key mismatch");
  // Bad entries are reported and left where they are, not deleted.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(big));
  // The good record was still swept.
  for (const std::string& p : {link, big, moved}) fs::remove(p);
  EXPECT_EQ(store_.Get(r.request_id).record.state, "lock_gone");

  EXPECT_EQ(store_.Sweep(base::Background(), nullptr, publisher_).second.text(),
            "lock release maintenance requires authority");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Cancellation comes back as ErrCanceled itself, without the maintenance prefix, so callers can
  // compare it directly.
  EXPECT_EQ(store_.Sweep(ctx, &locks_, publisher_).second, base::ErrCanceled);
}

}  // namespace
}  // namespace torvex::repoworker
