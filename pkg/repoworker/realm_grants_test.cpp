/*
 * Runs the grant, directory, realm settings, editing policy and alias operations on real record
 * files in a temporary directory. The fixture seeds an owner, a guest and one repository, and
 * replaces the surroundings with fakes: a runner that only notes commits, a fixed clock, a head
 * reader and a session barrier that the tests can make fail. Tests put records in place, call the
 * publisher, then compare the returned value, the files left on disk, the commits noted and the
 * realms whose sessions were stopped. AliasTest reuses all of this for the alias operations.
 */
#include "pkg/repoworker/realm_grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/realm_alias.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
using testing::AuthorityRecords;

constexpr const char* kRepo = "3f1c2b7a-2222-4a5b-9c8d-0123456789ab";
constexpr const char* kOwner = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kGuest = "b0000000-0000-4000-8000-000000000002";
// This realm and kPlain are not seeded by SetUp. A test that needs their records creates them, and
// Refusals relies on kPlain having none.
constexpr const char* kHidden = "b0000000-0000-4000-8000-000000000003";
constexpr const char* kPlain = "b0000000-0000-4000-8000-000000000004";
constexpr const char* kOwnerClient = "c0000000-0000-4000-8000-00000000000a";
constexpr const char* kGuestClient = "c0000000-0000-4000-8000-00000000000b";
constexpr const char* kUUID = "7d0e8c9a-0000-4000-8000-0000000000aa";
const base::Time kNow = base::Time::FromUnix(1'770'000'000);

// Records what would be committed; commits nothing.
struct RecordingRunner : PublishRunner {
  // Mutable because Publish is const in the interface. Each entry holds the paths and the message
  // of one commit.
  mutable std::vector<std::pair<std::vector<std::string>, std::string>> commits;
  base::Error Publish(const base::Context&, const std::vector<std::string>& paths,
                      const std::string& message) const override {
    commits.emplace_back(paths, message);
    return {};
  }
};

// The members are public so that the setup functions in Refusals can change them through a
// GrantsTest reference.
class GrantsTest : public ::testing::Test {
 public:
  // Refusals also calls this between its cases, so it must assign each hook again and replace the
  // runner; a hook that one case set to null is then restored for the next.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("realm-grants-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    records_ = std::make_unique<AuthorityRecords>(dir_ + "/wc");
    records_->Realm(kOwner, "owner");
    records_->Realm(kGuest, "guest");
    records_->Client(kOwnerClient, kOwner);
    records_->Client(kGuestClient, kGuest);
    records_->Repository(kRepo, kOwner);
    runner_ = std::make_shared<RecordingRunner>();
    pub_.ServiceWC = dir_ + "/wc";
    pub_.DataAuthzFile = dir_ + "/wc/repos-authz";
    pub_.Runner = runner_;
    pub_.Now = [] { return kNow; };
    // Reads head_ at the time of the call, so a test may change the head after SetUp.
    pub_.RepositoryHead = [this](const base::Context&, const std::string&) {
      return base::Result<RepositoryRevision>(head_);
    };
    pub_.WithRealmSessionsStopped = [this](const base::Context&, const std::string& realm,
                                           const std::function<base::Error()>& step) {
      // The realm is noted before the outcome is decided, so stopped_ also counts attempts that
      // the barrier refuses.
      stopped_.push_back(realm);
      // Returning without running the step is what a real barrier failure looks like to the
      // publisher.
      if (barrier_) return barrier_;
      return step();
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] std::string GrantPath() const {
    return dir_ + "/wc/admin/grants/" + kRepo + "/" + kGuest + ".json";
  }
  // Fails the test if the record is missing or can't be decoded, but lets it go on with whatever
  // was read.
  RealmGrantRecord Stored() const {
    RealmGrantRecord g;
    EXPECT_FALSE(decodeJSONFile(GrantPath(), g));
    return g;
  }

  std::string dir_;
  std::unique_ptr<AuthorityRecords> records_;
  std::shared_ptr<RecordingRunner> runner_;
  ServicePublisher pub_;
  // Revision 5 lies above the cutoff 2 that Outcomes stores beforehand, so the number found
  // afterwards tells a new boundary from a kept one.
  RepositoryRevision head_{5, kUUID, ""};
  std::vector<std::string> stopped_;
  // Empty by default, which lets the step run.
  base::Error barrier_;
};

// Covers each starting state with the requests that matter for it. A cutoff of 5 means the head
// was taken anew, 2 means the old boundary was kept, and none means that a first "r" sets no
// boundary.
TEST_F(GrantsTest, Outcomes) {
  const struct {
    const char* name;
    const char* before;  // "", "r", "rw" or "revoked"
    const char* access;
    bool barrier;
    std::optional<std::int64_t> cutoff;  // stored afterwards
    bool commits;
  } cases[] = {
      {"first r", "", "r", false, std::nullopt, true},
      {"first rw takes the boundary", "", "rw", false, 5, true},
      {"r again under the barrier", "r", "r", true, 2, true},
      {"widened to rw", "r", "rw", false, 5, true},
      {"narrowed to r keeps the boundary", "rw", "r", true, 2, true},
      {"rw again does nothing", "rw", "rw", false, 2, false},
      {"revoked made r", "revoked", "r", true, 2, true},
      {"revoked made rw", "revoked", "rw", false, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without a grant; the realms and the repository stay from SetUp.
    fs::remove_all(dir_ + "/wc/admin/grants");
    runner_->commits.clear();
    stopped_.clear();
    const base::Time created = base::Time::FromUnix(1'700'000'000);
    // Tests the first character: an empty string means that no earlier record is written.
    if (*c.before) {
      RealmGrantRecord old;
      old.schema = std::string(kRealmGrantSchema);
      old.repo_id = kRepo;
      old.owner_realm_id = kOwner;
      old.recipient_realm_id = kGuest;
      old.state = std::string(c.before) == "revoked" ? "revoked" : "active";
      // A revoked record keeps its access empty, and only "rw" gets a policy. The old record must
      // be valid, or Grant would report a conflict instead of the outcome under test.
      if (old.state == "active") old.access = c.before;
      if (old.access == "rw") old.path_owner_policy = "first_committer";
      old.path_owner_cutoff_revision = 2;
      old.path_owner_repository_uuid = kUUID;
      old.created_at = created;
      old.updated_at = created;
      records_->Put(GrantPath(), old);
    }
    base::Result<RealmGrantRecord> got = pub_.Grant(base::Background(), kOwner, kGuest, kRepo, c.access);
    ASSERT_TRUE(got) << got.error().text();
    const RealmGrantRecord stored = Stored();
    // The returned record must be the stored one, also for the repeated "rw", where Grant returns
    // the old record without writing.
    EXPECT_EQ(*got, stored);
    EXPECT_EQ(stored.access, c.access);
    EXPECT_EQ(stored.state, "active");
    EXPECT_EQ(stored.path_owner_policy, std::string(c.access) == "rw" ? "first_committer" : "");
    EXPECT_EQ(stored.path_owner_cutoff_revision, c.cutoff);
    // An existing grant keeps its first creation time; only a first grant takes the clock's.
    EXPECT_EQ(stored.created_at, *c.before ? created : kNow);
    // The barrier runs once for "r" over an existing record and not at all for a first grant or
    // for "rw".
    EXPECT_EQ(stopped_.size(), c.barrier ? 1u : 0u);
    ASSERT_EQ(runner_->commits.size(), c.commits ? 1u : 0u);
    if (c.commits) {
      // The grant record comes first in the commit, ahead of the paths changed by the authority
      // rebuild.
      EXPECT_EQ(runner_->commits[0].first.front(), GrantPath());
      EXPECT_EQ(runner_->commits[0].second,
                std::string("torvex: grant ") + c.access + " " + kRepo + " to realm " + kGuest);
    }
  }
}

// Each case must give its exact message, leave the grant file as it was and commit nothing. Some
// cases also pin the order of checks: in "not the owner" the recipient kPlain has no record
// either, yet ownership is reported first.
TEST_F(GrantsTest, Refusals) {
  records_->Realm(kHidden, "", "removing");
  const struct {
    const char* name;
    const char* owner;
    const char* recipient;
    const char* access;
    std::function<void(GrantsTest&)> setup;
    const char* want;
  } cases[] = {
      {"access word", kOwner, kGuest, "w", nullptr, "realm grant access must be r or rw"},
      {"to the owner", kOwner, kOwner, "r", nullptr, "repository owner already has rw access"},
      {"not the owner", kGuest, kPlain, "r", nullptr, "authenticated realm does not own repository"},
      {"recipient not active", kOwner, kHidden, "r", nullptr, "recipient realm is not active"},
      {"recipient without record", kOwner, kPlain, "r", nullptr, "recipient realm is not active"},
      {"recipient id not a UUID", kOwner, "../realms/x", "r", nullptr,
       "recipient realm is not active"},
      {"regrant without a head reader", kOwner, kGuest, "rw",
       [](GrantsTest& t) {
         // An existing "r" makes the request a regrant. Without it, a missing head reader would
         // not be refused.
         t.records_->Grant(kRepo, kOwner, kGuest, "r");
         t.pub_.RepositoryHead = nullptr;
       },
       "regrant requires authoritative repository revision"},
      {"history behind the boundary", kOwner, kGuest, "rw",
       [](GrantsTest& t) {
         // The boundary is edited into the revoked record: cutoff 9 with the same UUID as the
         // head, which stands at 5. As 5 is less than 9, the regrant is refused.
         t.records_->Grant(kRepo, kOwner, kGuest, "", "revoked");
         RealmGrantRecord g = t.Stored();
         g.path_owner_cutoff_revision = 9;
         g.path_owner_repository_uuid = kUUID;
         t.records_->Put(t.GrantPath(), g);
       },
       "ownership history moved behind regrant boundary"},
      {"head reader fails", kOwner, kGuest, "rw",
       [](GrantsTest& t) {
         // There is no earlier record, so the message speaks of a grant and not of a regrant. The
         // reader's own text, "svn down", does not reach the caller.
         t.pub_.RepositoryHead = [](const base::Context&, const std::string&) {
           return base::Result<RepositoryRevision>(base::Fail(base::Error::New("svn down")));
         };
       },
       "cannot establish ownership grant boundary"},
      {"reduction without barrier", kOwner, kGuest, "r",
       [](GrantsTest& t) {
         // Going from "rw" to "r" needs the barrier, so its absence has to be noticed before
         // anything is written.
         t.records_->Grant(kRepo, kOwner, kGuest, "rw");
         t.pub_.WithRealmSessionsStopped = nullptr;
       },
       "grant reduction requires session barrier"},
      {"repository not active", kOwner, kGuest, "r",
       [](GrantsTest& t) { t.records_->Repository(kRepo, kOwner, "deleted"); },
       "canonical active repository is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new directory, a new runner and working hooks.
    TearDown();
    SetUp();
    // Has to come after SetUp, which starts from an empty directory each time.
    records_->Realm(kHidden, "", "removing");
    // Cases without a setup hold an empty std::function, which must not be called.
    if (c.setup) c.setup(*this);
    // Taken after the setup, so the later comparison covers only what Grant did.
    const std::string before = testing::ReadText(GrantPath());
    base::Result<RealmGrantRecord> got =
        pub_.Grant(base::Background(), c.owner, c.recipient, kRepo, c.access);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(testing::ReadText(GrantPath()), before);
    EXPECT_TRUE(runner_->commits.empty());
  }
}

// Both operations that use the barrier must mark its failure, keep its text and leave the record
// unchanged.
TEST_F(GrantsTest, BarrierFailuresAreMarkedAndWriteNothing) {
  records_->Grant(kRepo, kOwner, kGuest, "rw");
  const std::string before = testing::ReadText(GrantPath());
  barrier_ = base::Error::New("policy unchanged: session shutdown not acknowledged: x");
  base::Result<RealmGrantRecord> narrowed = pub_.Grant(base::Background(), kOwner, kGuest, kRepo, "r");
  ASSERT_FALSE(narrowed);
  EXPECT_TRUE(isSessionBarrierFailure(narrowed.error()));
  EXPECT_EQ(narrowed.error().text(), barrier_.text());
  base::Result<RealmGrantRecord> revoked = pub_.RevokeGrant(base::Background(), kOwner, kGuest, kRepo);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(isSessionBarrierFailure(revoked.error()));
  EXPECT_EQ(testing::ReadText(GrantPath()), before);

  // A failure of the publication inside the barrier is no barrier failure.
  barrier_ = {};
  // This runner fails inside the step, after the barrier has let it in. The error must then stay
  // unmarked, since the record may already have been written.
  struct Failing : PublishRunner {
    base::Error Publish(const base::Context&, const std::vector<std::string>&,
                        const std::string&) const override {
      return base::Error::New("commit failed");
    }
  };
  pub_.Runner = std::make_shared<Failing>();
  base::Result<RealmGrantRecord> failed = pub_.RevokeGrant(base::Background(), kOwner, kGuest, kRepo);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(isSessionBarrierFailure(failed.error()));
}

TEST_F(GrantsTest, RevokeTwiceStopsSessionsBothTimes) {
  // Without a record the revocation ends before the barrier, so this call adds nothing to
  // stopped_.
  EXPECT_TRUE(pub_.RevokeGrant(base::Background(), kOwner, kGuest, kRepo).error().is(base::ErrNotExist));
  records_->Grant(kRepo, kOwner, kGuest, "rw");
  // The second round meets a record that is already revoked. It must succeed and stop the sessions
  // again.
  for (int i = 0; i < 2; ++i) {
    base::Result<RealmGrantRecord> got = pub_.RevokeGrant(base::Background(), kOwner, kGuest, kRepo);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->state, "revoked");
    EXPECT_EQ(got->access, "");
  }
  // Two entries for three calls: one for each round of the loop and none for the call without a
  // record.
  EXPECT_EQ(stopped_, (std::vector<std::string>{kGuest, kGuest}));
  EXPECT_EQ(Stored().updated_at, kNow);
}

// Checks who appears in the directory, with and without a repository, and in which order.
TEST_F(GrantsTest, RealmDirectory) {
  constexpr const char* kListed2 = "b0000000-0000-4000-8000-000000000005";
  constexpr const char* kRevokedHidden = "b0000000-0000-4000-8000-000000000006";
  // Writes the realm record directly, so that the test can choose the alias and the visibility.
  auto listed = [&](const std::string& realm, const std::string& alias, const std::string& vis) {
    realmRecord r;
    r.schema = std::string(kRealmRecordSchema);
    r.realm_id = realm;
    r.state = "active";
    r.created_at = testing::kSeeded;
    r.alias = alias;
    r.directory_visibility = vis;
    records_->Put(dir_ + "/wc/admin/realms/" + realm + ".json", r);
  };
  // Replaces the guest record from SetUp with one that is explicitly listed.
  listed(kGuest, "guest", "listed");
  listed(kListed2, "alpha", "listed");
  listed(kHidden, "hidden", "hidden");
  listed(kRevokedHidden, "gone", "");
  records_->Realm(kPlain);  // no alias
  // Four combinations: hidden with an active grant, listed with a revoked one, unlisted with a
  // revoked one, and an active grant for a realm without an alias.
  records_->Grant(kRepo, kOwner, kHidden, "rw");
  records_->Grant(kRepo, kOwner, kGuest, "", "revoked");
  records_->Grant(kRepo, kOwner, kRevokedHidden, "", "revoked");
  records_->Grant(kRepo, kOwner, kPlain, "r");

  // An empty repo_id leaves the grants aside, so the hidden realm is missing although it holds an
  // active grant.
  base::Result<std::vector<RealmGrantRecipient>> all =
      pub_.ListGrantRecipients(base::Background(), kOwner, "");
  ASSERT_TRUE(all) << all.error().text();
  // "alpha" comes before "guest" although its id is the larger one, so the alias decides the
  // order.
  EXPECT_EQ(*all, (std::vector<RealmGrantRecipient>{{kListed2, "alpha", "", ""},
                                                    {kGuest, "guest", "", ""}}));
  base::Result<std::vector<RealmGrantRecipient>> repo =
      pub_.ListGrantRecipients(base::Background(), kOwner, kRepo);
  ASSERT_TRUE(repo) << repo.error().text();
  // The active grant brings in the hidden realm. "gone" stays out because its grant is revoked,
  // and kPlain stays out because it has no alias, even with an active "r".
  EXPECT_EQ(*repo, (std::vector<RealmGrantRecipient>{{kListed2, "alpha", "", ""},
                                                     {kGuest, "guest", "", "revoked"},
                                                     {kHidden, "hidden", "rw", "active"}}));
  EXPECT_EQ(pub_.ListGrantRecipients(base::Background(), kGuest, kRepo).error().text(),
            "authenticated realm does not own repository");
  // This record lies among the repository's grants but names the guest as owner, and that alone
  // must fail the whole listing.
  records_->Grant(kRepo, kGuest, kListed2, "r");  // names another owner
  EXPECT_TRUE(pub_.ListGrantRecipients(base::Background(), kOwner, kRepo)
                  .error()
                  .is(ErrCanonicalRealmGrantInvalid));
}

// Covers the directory visibility and the public branding of a realm, including repeats that must
// not commit again.
TEST_F(GrantsTest, RealmSettings) {
  base::Result<std::string> vis = pub_.SetRealmDirectoryVisibility(base::Background(), kGuest, "hidden");
  ASSERT_TRUE(vis) << vis.error().text();
  // Setting the value already stored succeeds, and the commit count stays at one.
  ASSERT_TRUE(pub_.SetRealmDirectoryVisibility(base::Background(), kGuest, "hidden"));
  EXPECT_EQ(runner_->commits.size(), 1u);
  EXPECT_EQ(runner_->commits[0].second, "torvex: set realm directory visibility hidden");
  // A realm without an alias has no name to show in the directory, so it can't be listed.
  records_->Realm(kPlain);
  EXPECT_EQ(pub_.SetRealmDirectoryVisibility(base::Background(), kPlain, "listed").error().text(),
            "realm must claim an alias before directory listing");
  EXPECT_EQ(pub_.SetRealmDirectoryVisibility(base::Background(), kGuest, "public").error().text(),
            "realm directory visibility must be hidden or listed");

  base::Result<realmbranding::Branding> branding = pub_.RealmPublicBranding(base::Background(), kGuest);
  ASSERT_TRUE(branding);
  // No branding has been set for this realm yet, so these are the defaults.
  EXPECT_EQ(branding->leading_color, "#FF6A00");
  EXPECT_EQ(branding->logo_base64, "");
  realmbranding::Branding lower;
  lower.leading_color = "#12ab9f";
  branding = pub_.SetRealmPublicBranding(base::Background(), kGuest, lower);
  ASSERT_TRUE(branding) << branding.error().text();
  // The colour is stored in upper case, whatever case it was given in.
  EXPECT_EQ(branding->leading_color, "#12AB9F");
  // The same lower-case value is sent again. It matches the stored upper-case one, so the total
  // stays at two commits: one for visibility and one for branding.
  ASSERT_TRUE(pub_.SetRealmPublicBranding(base::Background(), kGuest, lower));
  EXPECT_EQ(runner_->commits.size(), 2u);
  EXPECT_EQ(pub_.RealmPublicBranding(base::Background(), kGuest)->leading_color, "#12AB9F");
  // The extra digit makes the id 37 characters long, which no longer parses as a UUID.
  EXPECT_EQ(pub_.RealmPublicBranding(base::Background(), kPlain + std::string("0")).error().text(),
            "realm branding realm_id must be UUID");
}

// Checks when the policy is stored, when the lock guards run and that the owner's client view
// follows.
TEST_F(GrantsTest, EditingPolicy) {
  std::vector<std::string> guarded;
  pub_.EnsureLockGuards = [&](const std::string& repo) {
    guarded.push_back(repo);
    return base::Error();
  };
  // "free" is the state the repository is already in. It comes back as an empty string and causes
  // no commit.
  base::Result<std::string> free = pub_.SetRepositoryEditingPolicy(base::Background(), kOwner, kRepo, "free");
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(*free, "");
  EXPECT_TRUE(runner_->commits.empty());
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> locked =
        pub_.SetRepositoryEditingPolicy(base::Background(), kOwner, kRepo, "lock_required");
    ASSERT_TRUE(locked) << locked.error().text();
    EXPECT_EQ(*locked, "lock_required");
  }
  // The guards run for both "lock_required" requests, also for the second, which changes nothing
  // and commits nothing. The earlier "free" request did not run them.
  EXPECT_EQ(guarded.size(), 2u);
  ASSERT_EQ(runner_->commits.size(), 1u);
  EXPECT_EQ(runner_->commits[0].second,
            std::string("torvex: set repository editing policy lock_required for ") + kRepo);
  // The client view is a file of its own, so it is loaded again to show that the new policy
  // reached it.
  clientview::View view = *clientview::Load(records_->ViewPath(kOwnerClient));
  ASSERT_EQ(view.repositories.size(), 1u);
  EXPECT_EQ(view.repositories[0].editing_policy, "lock_required");

  EXPECT_EQ(pub_.SetRepositoryEditingPolicy(base::Background(), kGuest, kRepo, "free").error().text(),
            "requester is not the active repository owner");
  EXPECT_EQ(pub_.SetRepositoryEditingPolicy(base::Background(), kOwner, kRepo, "strict").error().text(),
            "editing policy must be free or lock_required");
  // The policy is already "lock_required" by now, yet a guard failure must still be reported, with
  // its text behind the "lock guards" prefix.
  pub_.EnsureLockGuards = [](const std::string&) { return base::Error::New("hooks busy"); };
  EXPECT_EQ(pub_.SetRepositoryEditingPolicy(base::Background(), kOwner, kRepo, "lock_required")
                .error()
                .text(),
            "lock guards: hooks busy");
}

class AliasTest : public GrantsTest {
 protected:
  // Builds a new object for each call, so what one call leaves for the next is in the files and
  // the runner.
  RealmAliases Aliases() const { return RealmAliases(dir_ + "/wc", runner_); }
};

// A claim must update the realm's record and the views of all its clients in one commit, and must
// leave other realms' views alone.
TEST_F(AliasTest, ClaimReachesEveryViewOfTheRealmOnce) {
  records_->Realm(kPlain);
  records_->Client("c0000000-0000-4000-8000-00000000000c", kPlain);
  records_->Client("c0000000-0000-4000-8000-00000000000d", kPlain);
  // A client directory without any files must not make the claim fail.
  fs::create_directories(dir_ + "/wc/clients/empty-dir");
  // The alias is trimmed and put in lower case before it is stored, so "  Team.Plain " becomes
  // "team.plain".
  base::Result<std::string> got = Aliases().Claim(base::Background(), kPlain, "  Team.Plain ");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "team.plain");
  ASSERT_EQ(runner_->commits.size(), 1u);
  EXPECT_EQ(runner_->commits[0].first.size(), 3u);  // the record and two views
  EXPECT_EQ(runner_->commits[0].second, "torvex: claim realm alias team.plain");
  clientview::View view = *clientview::Load(records_->ViewPath("c0000000-0000-4000-8000-00000000000c"));
  EXPECT_EQ(view.realm_alias, "team.plain");
  EXPECT_EQ(view.generation, 2);
  // The guest belongs to another realm, so its view stays untouched.
  EXPECT_EQ(clientview::Load(records_->ViewPath(kGuestClient))->realm_alias, "");

  // Claiming the same alias again succeeds without a commit, while a different one is refused
  // because an alias can't be changed once claimed.
  ASSERT_TRUE(Aliases().Claim(base::Background(), kPlain, "team.plain"));
  EXPECT_EQ(runner_->commits.size(), 1u);
  EXPECT_TRUE(Aliases().Claim(base::Background(), kPlain, "other").error().is(ErrAliasImmutable));
}

TEST_F(AliasTest, Refusals) {
  records_->Realm(kPlain);
  // A realm that is being removed still holds its alias. "Taken" collides with it because the
  // comparison uses the lower-case form.
  records_->Realm(kHidden, "taken", "removing");
  EXPECT_TRUE(Aliases().Claim(base::Background(), kPlain, "Taken").error().is(ErrAliasUnavailable));
  EXPECT_EQ(Aliases().Claim(base::Background(), kPlain, "ab").error().text(),
            "alias must contain 3 to 32 characters");
  // The alias "fresh" is free, so the refusal comes from the realm's own state, "removing".
  EXPECT_EQ(Aliases().Claim(base::Background(), kHidden, "fresh").error().text(),
            "authenticated realm record is invalid");
  // A realm record that cannot be read may hold the alias: no claim then.
  testing::WriteText(dir_ + "/wc/admin/realms/b0000000-0000-4000-8000-000000000007.json", "{");
  base::Error unreadable = Aliases().Claim(base::Background(), kPlain, "fresh").error();
  ASSERT_TRUE(unreadable);
  // The error has to name the broken file, so that it can be found among the realm records.
  EXPECT_NE(unreadable.text().find("b0000000-0000-4000-8000-000000000007.json"), std::string::npos);
  EXPECT_TRUE(runner_->commits.empty());
  // None of the refused claims may leave an alias behind in the record.
  EXPECT_EQ(readRealmRecord(dir_ + "/wc/admin/realms/" + kPlain + ".json")->alias, "");
}

// Resolve maps client ids to the alias of their realm and leaves out those it can't label, without
// failing the call. Of the five ids, one belongs to a realm without an alias, one is not a UUID
// and one has no client record, so two remain.
TEST_F(AliasTest, Resolve) {
  records_->Realm(kPlain);
  records_->Client("c0000000-0000-4000-8000-00000000000c", kPlain);
  base::Result<std::map<std::string, std::string>> labels = Aliases().Resolve(
      base::Background(), {kGuestClient, "c0000000-0000-4000-8000-00000000000c", "not-a-uuid",
                           "c0000000-0000-4000-8000-0000000000ff", kOwnerClient});
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{kGuestClient, "guest"},
                                                         {kOwnerClient, "owner"}}));
  // An empty request is valid and gives an empty map, not an error.
  EXPECT_TRUE(Aliases().Resolve(base::Background(), {})->empty());
}

}  // namespace
}  // namespace torvex::repoworker
