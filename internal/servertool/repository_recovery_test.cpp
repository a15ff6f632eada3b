/*
 * Checks how preparing a repository recovery turns a deletion receipt and an archive lookup into a
 * stored manifest, and when the client's public key is stored with it. The fixture gives the
 * publisher in-memory deletion records, a settable clock and two store directories inside a
 * temporary one. Tests change the clock or the archive flag, call Prepare, and compare the
 * manifest's times and the presence of a key file on disk.
 */
#include "internal/servertool/repository_recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/strings.hpp"
#include "pkg/sshkey/testing.hpp"

namespace torvex::servertool {
namespace {

namespace rw = repoworker;

constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
const std::string kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kRepo = "d1000000-0000-4000-8000-000000000000";

// Times are offsets from one fixed instant: T(100) is Unix second 1900000100.
base::Time T(std::int64_t s) { return base::Time::FromUnix(1'900'000'000 + s); }

// Stand-in deletion records: one completed deletion of kRepo by kRealm.
struct FakeDeletions final : rw::DeletionRecords {
  bool archive = true;
  base::Result<rw::DeletionReceipt> Receipt(const base::Context&, std::string_view op,
                                            std::string_view realm,
                                            std::string_view repo) const override {
    // All three ids must match, so another realm gets the same answer as an unknown operation.
    if (op != kOp || realm != kRealm || repo != kRepo) {
      return base::Fail(base::Error::New("repository deletion receipt not found"));
    }
    // T(500) lies apart from the archive's T(100), so a manifest's deadline shows which record it
    // came from.
    return rw::DeletionReceipt{std::string(op), kRealm, kRepo, T(500)};
  }
  base::Result<std::optional<rw::DeletionArchive>> Archive(const std::string&, std::string_view,
                                                           std::string_view) const override {
    // A missing archive is a successful lookup with an empty optional, not an error.
    if (!archive) return std::optional<rw::DeletionArchive>();
    return std::optional<rw::DeletionArchive>(rw::DeletionArchive{
        rw::RecoveryArchive{"e1000000-0000-4000-8000-000000000000", kRepo, std::string(64, 'b'), 7},
        T(100)});
  }
  base::Result<std::optional<base::Time>> Promote(const std::string&, std::string_view,
                                                  std::string_view, base::Duration) const override {
    return base::Fail(base::Error::New("not used by repository recovery"));
  }
};

class RecoveryPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deletions_ = std::make_shared<FakeDeletions>();
    p_.Backend = deletions_;
    p_.Manifests.Root = dir_ / "recovery-manifests";
    p_.Keys.Root = dir_ / "recovery-keys";
    // Reads now_ at each call, so assigning now_ in a test moves the publisher's clock.
    p_.Now = [this] { return now_; };
    session_.ClientID = "c1000000-0000-4000-8000-000000000000";
    session_.RealmID = kRealm;
    key_ = std::string(base::TrimSpace(
        sshkey::testing::ReadText(keys_.Generate("a", "ed25519", "") + ".pub")));
  }
  // Keys are filed by operation id, so this path tells whether a key was bound for kOp.
  std::string KeyPath() const { return p_.Keys.Root + "/" + std::string(kOp) + ".json"; }

  base::testing::TempDir dir_{"recovery-publisher-"};
  sshkey::testing::KeyDir keys_;
  std::string key_;
  std::shared_ptr<FakeDeletions> deletions_;
  repositoryRecoveryPublisher p_;
  rw::Session session_;
  base::Time now_ = T(0);
  base::Context ctx_ = base::Background();
};

TEST_F(RecoveryPublisherTest, BindsKeyToArchiveOnce) {
  base::Result<rw::RecoveryManifest> m = p_.Prepare(ctx_, session_, kOp, kRepo, key_);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->archives.size(), 1u);
  EXPECT_EQ(m->download_until, T(100));
  EXPECT_EQ(m->admin_grace_until, T(100));
  EXPECT_EQ(m->created_at, T(0));
  EXPECT_TRUE(std::filesystem::exists(KeyPath()));

  now_ = T(5);
  base::Result<rw::RecoveryManifest> again = p_.Prepare(ctx_, session_, kOp, kRepo, key_);
  ASSERT_TRUE(again) << again.error().text();
  // The clock has moved to T(5), yet the repeat must equal the first manifest, created at T(0).
  EXPECT_EQ(*again, *m);
  const std::string other =
      std::string(base::TrimSpace(sshkey::testing::ReadText(keys_.Generate("b", "ed25519", "") + ".pub")));
  // The operation already has a key; a second one is refused, not swapped in.
  EXPECT_EQ(p_.Prepare(ctx_, session_, kOp, kRepo, other).error().text(),
            "recovery key conflicts with prior receipt");

  rw::Session stranger = session_;
  stranger.RealmID = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  EXPECT_EQ(p_.Prepare(ctx_, stranger, kOp, kRepo, key_).error().text(),
            "repository deletion receipt not found");
  repositoryRecoveryPublisher none = p_;
  none.Backend = nullptr;
  EXPECT_EQ(none.Prepare(ctx_, session_, kOp, kRepo, key_).error().text(),
            "repository recovery backend is unavailable");
}

TEST_F(RecoveryPublisherTest, LatePrepareKeepsManifestValidAndBindsNoKey) {
  now_ = T(150);
  base::Result<rw::RecoveryManifest> m = p_.Prepare(ctx_, session_, kOp, kRepo, key_);
  ASSERT_TRUE(m) << m.error().text();
  // T(150) is past the deadline T(100), so created_at is cut to 100; otherwise the manifest would
  // begin after its own end.
  EXPECT_EQ(m->created_at, T(100));
  EXPECT_EQ(m->created_at, m->download_until);
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
  EXPECT_TRUE(p_.Manifests.Load(kOp));
}

TEST_F(RecoveryPublisherTest, GoneArchiveRecordsEmptyManifest) {
  deletions_->archive = false;
  base::Result<rw::RecoveryManifest> m = p_.Prepare(ctx_, session_, kOp, kRepo, key_);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->archives.empty());
  // Without an archive the deadline falls back to the receipt's T(500).
  EXPECT_EQ(m->download_until, T(500));
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
}

}  // namespace
}  // namespace torvex::servertool
