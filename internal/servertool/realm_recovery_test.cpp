/*
 * Runs realmRecoveryPublisher on real manifest and key stores in a temporary directory, with the
 * archive lookups faked and the clock read from now_. The tests shape record_ and archives_, call
 * Prepare, then check its error, the stored manifest or the presence of a key file. Several call
 * Prepare again to see what a repeat does with the first manifest and key.
 */
#include "internal/servertool/realm_recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/strings.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::servertool {
namespace {

namespace rw = repoworker;
namespace fs = std::filesystem;

constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
const std::string kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kOther = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kRepo1 = "d1000000-0000-4000-8000-000000000000";
const std::string kRepo2 = "d2000000-0000-4000-8000-000000000000";
const std::string kRepo3 = "d3000000-0000-4000-8000-000000000000";

// Times are offsets in seconds from one fixed base. The removal is confirmed at T(0) and the clock
// starts at T(10), so a window ending at T(100) is open unless a test moves now_.
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// Stand-in archive lookups: archives by repository, found only under the
// deletion id the executor deletes with.
struct FakeArchives final : rw::DeletionRecords {
  struct Entry {
    std::string archive_id;
    base::Time download_until;
  };
  std::map<std::string, Entry> archives;
  // Mutable because Promote is const but has to record its calls.
  mutable std::vector<base::Duration> graces;

  base::Result<rw::DeletionReceipt> Receipt(const base::Context&, std::string_view,
                                            std::string_view, std::string_view) const override {
    return base::Fail(base::Error::New("not used"));
  }
  base::Result<std::optional<rw::DeletionArchive>> Archive(const std::string& root,
                                                           std::string_view repo,
                                                           std::string_view deletion) const override {
    EXPECT_EQ(root, "/archives");
    auto it = archives.find(std::string(repo));
    if (it == archives.end() || deletion != realmRemovalDeletionID(kOp, repo)) {
      return std::optional<rw::DeletionArchive>();
    }
    // The archive id, repository and deadline come from the test; the other two values are the
    // same for every archive, and no test compares them.
    return std::optional<rw::DeletionArchive>(rw::DeletionArchive{
        {it->second.archive_id, std::string(repo), std::string(64, 'c'), 42},
        it->second.download_until});
  }
  base::Result<std::optional<base::Time>> Promote(const std::string&, std::string_view repo,
                                                  std::string_view,
                                                  base::Duration grace) const override {
    // Recorded before the lookup, so a repository without an archive adds an entry too.
    graces.push_back(grace);
    auto it = archives.find(std::string(repo));
    if (it == archives.end()) return std::optional<base::Time>();
    return std::optional<base::Time>(it->second.download_until);
  }
};

class RealmRecoveryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when dir_ may still be empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("realm-recovery-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    archives_ = std::make_shared<FakeArchives>();
    p_.ArchiveRoot = "/archives";
    p_.Archives = archives_;
    p_.Manifests.Root = dir_ + "/recovery-manifests";
    p_.Keys.Root = dir_ + "/recovery-keys";
    // Captures this, so a test moves the publisher's clock just by assigning now_.
    p_.Now = [this] { return now_; };
    record_.schema = std::string(rw::kRealmRemovalSchema);
    record_.operation_id = std::string(kOp);
    record_.realm_id = kRealm;
    record_.state = std::string(rw::kRemovalDeleting);
    record_.confirmed_at = T(0);
    // The .pub text is trimmed, so the request holds the key without the line's trailing newline.
    record_.request.recovery_public_key = std::string(base::TrimSpace(
        sshkey::testing::ReadText(keys_.Generate("recovery", "ed25519", "") + ".pub")));
  }
  // These paths repeat the stores' own layout, Root plus the operation id and ".json". If that
  // layout changed, the checks that a file does not exist would pass without proving anything.
  std::string ManifestPath() const { return p_.Manifests.Root + "/" + std::string(kOp) + ".json"; }
  std::string KeyPath() const { return p_.Keys.Root + "/" + std::string(kOp) + ".json"; }
  // Dereferences the load result directly, so call it only after a Prepare that succeeded.
  rw::RecoveryManifest Stored() { return *p_.Manifests.Load(kOp); }

  std::string dir_;
  sshkey::testing::KeyDir keys_;
  std::shared_ptr<FakeArchives> archives_;
  realmRecoveryPublisher p_;
  rw::RealmRemovalRecord record_;
  base::Time now_ = T(10);
};

TEST_F(RealmRecoveryTest, NoOwnedRepositoryGivesAnEmptyManifestAndNoKey) {
  p_.Archives = nullptr;  // never consulted
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that Prepare
  // succeeded.
  ASSERT_FALSE(p_.Prepare(record_));
  rw::RecoveryManifest m = Stored();
  EXPECT_TRUE(m.archives.empty());
  EXPECT_EQ(m.download_until, T(0));
  EXPECT_EQ(m.created_at, T(0));
  // Grace was left at zero, so the 240 hour default applies, counted from a deadline that stayed
  // at the confirmation time.
  EXPECT_EQ(m.admin_grace_until, T(0).add(std::chrono::hours(240)));
  // An empty archive list is stored as null, not as [].
  EXPECT_NE(base::testing::ReadText(ManifestPath()).find("\"archives\": null"), std::string::npos);
  EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(RealmRecoveryTest, EarliestDeadlineSortedArchivesAndTheKey) {
  // Listed in the scope against archive id order, the later deadline first.
  archives_->archives[kRepo1] = {"e2000000-0000-4000-8000-000000000000", T(900)};
  archives_->archives[kRepo2] = {"e1000000-0000-4000-8000-000000000000", T(500)};
  record_.scope.OwnedRepoIDs = {kRepo1, kRepo3, kRepo2};  // kRepo3 left no archive
  p_.Grace = std::chrono::hours(1);
  ASSERT_FALSE(p_.Prepare(record_));
  rw::RecoveryManifest m = Stored();
  ASSERT_EQ(m.archives.size(), 2u);
  // The e1 archive id sorts before e2, so kRepo2 comes first although the scope lists it last.
  EXPECT_EQ(m.archives[0].repo_id, kRepo2);
  EXPECT_EQ(m.archives[1].repo_id, kRepo1);
  EXPECT_EQ(m.download_until, T(500));
  // The grace counts from the earliest deadline, T(500), not from the confirmation or the later
  // T(900).
  EXPECT_EQ(m.admin_grace_until, T(500).add(std::chrono::hours(1)));
  EXPECT_EQ(m.created_at, T(0));
  // Three entries, because promotion is also asked for kRepo3, which has no archive.
  EXPECT_EQ(archives_->graces, std::vector<base::Duration>(3, std::chrono::hours(1)));
  ASSERT_TRUE(fs::exists(KeyPath()));

  // A repeat, later, finds the first manifest and key and writes nothing.
  const std::string manifest_text = base::testing::ReadText(ManifestPath());
  const std::string key_text = base::testing::ReadText(KeyPath());
  // Still inside the window that ends at T(500), so the repeat goes through the key binding again
  // instead of skipping it.
  now_ = T(400);
  // A rebuilt manifest would list this archive and pull the deadline down to T(100), so unchanged
  // text shows that the stored one was used.
  archives_->archives[kRepo3] = {"e3000000-0000-4000-8000-000000000000", T(100)};
  ASSERT_FALSE(p_.Prepare(record_));
  EXPECT_EQ(base::testing::ReadText(ManifestPath()), manifest_text);
  EXPECT_EQ(base::testing::ReadText(KeyPath()), key_text);
}

TEST_F(RealmRecoveryTest, Refusals) {
  rw::RealmRemovalRecord unconfirmed = record_;
  // A missing time and a zero time are refused alike, before any manifest is loaded or written.
  unconfirmed.confirmed_at.reset();
  EXPECT_TRUE(p_.Prepare(unconfirmed).is(ErrRealmRemovalConfirmationMissing));
  unconfirmed.confirmed_at = base::Time();
  EXPECT_EQ(p_.Prepare(unconfirmed).text(), "realm removal confirmation time is missing");

  rw::RealmRemovalRecord other = record_;
  other.realm_id = kOther;
  // Writes the manifest for kOther under the shared operation id; record_ then finds it and fails
  // on the realm.
  ASSERT_FALSE(p_.Prepare(other));
  EXPECT_EQ(p_.Prepare(record_).text(), "recovery manifest belongs to another realm");
}

TEST_F(RealmRecoveryTest, OwnedRepositoriesNeedTheArchiveLookups) {
  p_.Archives = nullptr;
  record_.scope.OwnedRepoIDs = {kRepo1};
  EXPECT_EQ(p_.Prepare(record_).text(), "deletion archive lookup is unavailable");
  // The refusal comes before the save. A manifest left behind here would be taken as the final one
  // by every repeat.
  EXPECT_FALSE(fs::exists(ManifestPath()));
}

// Once the download window has closed a key could never be used; the key
// store would also refuse to read such a record back.
TEST_F(RealmRecoveryTest, NoKeyAfterTheDownloadWindow) {
  archives_->archives[kRepo1] = {"e1000000-0000-4000-8000-000000000000", T(100)};
  record_.scope.OwnedRepoIDs = {kRepo1};
  // Exactly the end of the window, which already counts as closed. The manifest is still written
  // with its archive; only the key is left out.
  now_ = T(100);
  ASSERT_FALSE(p_.Prepare(record_));
  EXPECT_EQ(Stored().archives.size(), 1u);
  EXPECT_FALSE(fs::exists(KeyPath()));
}

// A removal begun by policy has no key to bind: its archives are listed
// all the same, and a repeat finds the manifest.
TEST_F(RealmRecoveryTest, PolicyRemovalWithoutKeyWritesTheManifestOnly) {
  archives_->archives[kRepo1] = {"e1000000-0000-4000-8000-000000000000", T(100)};
  record_.scope.OwnedRepoIDs = {kRepo1};
  // Clearing the request empties the recovery key. The window is open at T(10), so the empty key
  // alone is what prevents the binding.
  record_.request = {};
  ASSERT_FALSE(p_.Prepare(record_));
  EXPECT_EQ(Stored().archives.size(), 1u);
  EXPECT_FALSE(fs::exists(KeyPath()));
  // The repeat reaches the binding from the stored manifest, and the empty key has to stop it
  // there as well.
  ASSERT_FALSE(p_.Prepare(record_));
  EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(RealmRecoveryTest, AnotherKeyForTheSameRemovalIsRefused) {
  archives_->archives[kRepo1] = {"e1000000-0000-4000-8000-000000000000", T(100)};
  record_.scope.OwnedRepoIDs = {kRepo1};
  ASSERT_FALSE(p_.Prepare(record_));
  rw::RealmRemovalRecord other_key = record_;
  other_key.request.recovery_public_key = std::string(base::TrimSpace(
      sshkey::testing::ReadText(keys_.Generate("other", "ed25519", "") + ".pub")));
  // The second call finds the first manifest and passes the realm check, so the refusal comes from
  // the key store, which already holds a key for this operation.
  EXPECT_EQ(p_.Prepare(other_key).text(), "recovery key conflicts with prior receipt");
}

}  // namespace
}  // namespace torvex::servertool
