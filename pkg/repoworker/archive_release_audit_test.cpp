/*
 * Runs the archive write gate and the release audit checks against records on disk in a temporary
 * working copy. Put stores a repository record and, when its policy carries a release, the audit
 * file beside it. The tests then vary or damage those files and compare the exact error text that
 * comes back. The publisher and the free functions read the same root, wc_, so a change on disk
 * shows through both. The last suite needs no disk and checks the state predicates on a record in
 * memory.
 */
#include "pkg/repoworker/archive_release_audit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/archive_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

constexpr char kRepo[] = "5e5e5e5e-1111-4222-8333-444444444444";
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kUUID[] = "6f6f6f6f-1111-4222-8333-444444444444";

class CanonicalArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("canonical-archive-");
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on with an empty
    // wc_.
    ASSERT_TRUE(dir);
    wc_ = *dir;
    publisher_.ServiceWC = wc_;
  }
  void TearDown() override { std::filesystem::remove_all(wc_); }

  // EXPECT is used because ASSERT cannot return from a function with a value. A failed path is
  // recorded and comes back as "".
  std::string AuditPath(std::uint64_t epoch) const {
    base::Result<std::string> p = canonicalArchiveReleasePath(wc_, kRepo, epoch);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : "";
  }
  // A repository record with `policy`; a released policy's audit file too.
  void Put(std::optional<RepositoryArchivePolicy> policy, const std::string& state = "active") {
    repositoryRecord r = testing::AuthorityRecords(wc_).RepoRecord(kRepo, kOwner, state);
    r.archive_policy = policy;
    testing::AuthorityRecords(wc_).Repository(r);
    // The presence of a release decides, not the policy state, so an archived policy that wrongly
    // carries one gets an audit file as well.
    if (policy && policy->release.has_value()) {
      // Epoch 8 is the one ReleasePolicy sets. The path is built from kRepo even if the audit
      // inside names another repository.
      ASSERT_FALSE(atomicJSON(AuditPath(8), *policy->release));
    }
  }

  std::string wc_;
  ServicePublisher publisher_;
};

TEST_F(CanonicalArchiveTest, ReleasePathUsesTheEpochInTwentyDigits) {
  // Epoch 8 becomes nineteen zeros and an 8. Twenty digits hold the largest 64-bit value,
  // 18446744073709551615, so the names sort in epoch order.
  EXPECT_EQ(AuditPath(8),
            wc_ + "/admin/repository-policy-audit/" + kRepo + "/00000000000000000008-release.json");
  EXPECT_EQ(canonicalArchiveReleasePath("rel", kRepo, 8).error().text(),
            "archive audit requires absolute authority working copy");
  // A slash in the id would add a directory level to the path, so the id is refused before it
  // becomes part of one.
  EXPECT_EQ(canonicalArchiveReleasePath(wc_, "a/b", 8).error().text(),
            "invalid repository id \"a/b\"");
}

TEST_F(CanonicalArchiveTest, WriteGateByPolicyState) {
  struct Case {
    std::optional<std::string> state;  // none: no policy
    std::string want;
  };
  // The refusal text is this sentinel's text followed by the state; the loop also checks the
  // error's kind, which must survive that addition.
  const std::string ro = ErrArchiveReadOnly.text();
  for (const Case& c : std::vector<Case>{{std::nullopt, ""},
                                         {"released", ""},
                                         {"archived", ro + " (policy=archived)"},
                                         {"preparing", ro + " (policy=preparing)"},
                                         {"freezing", ro + " (policy=freezing)"},
                                         {"releasing", ro + " (policy=releasing)"}}) {
    SCOPED_TRACE(c.state.value_or("none"));
    std::optional<RepositoryArchivePolicy> policy;
    // These two states need a policy that carries a release audit. The others start from the
    // archived policy at epoch 7, which has none, and only change its state.
    if (c.state == "released" || c.state == "releasing") {
      policy = testing::ReleasePolicy(kRepo, kUUID, *c.state);
    } else if (c.state) {
      policy = testing::ArchivedPolicy(kUUID);
      policy->state = *c.state;
    }
    // The record's own state is not consulted.
    Put(policy, "deleted");
    // The audit file of the "released" case stays on disk for the later cases, yet their verdict
    // follows the policy in the record.
    base::Error err = CheckCanonicalRepositoryWrite(wc_, kRepo);
    EXPECT_EQ(err.text(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(err.is(ErrArchiveReadOnly));
    }
  }
}

TEST_F(CanonicalArchiveTest, WriteGateRefusals) {
  EXPECT_EQ(CheckCanonicalRepositoryWrite("", kRepo).text(),
            "canonical archive authority requires an absolute working copy");
  // No record has been written yet. A missing record is an error and does not count as a
  // repository without a policy.
  EXPECT_TRUE(CheckCanonicalRepositoryWrite(wc_, kRepo).is(base::ErrNotExist));
  // The file is valid JSON under the right name, but the id inside is another one.
  testing::WriteText(wc_ + "/admin/repositories/" + kRepo + ".json",
                     R"({"schema":"torvex.repository/v1","repo_id":"other"})");
  EXPECT_EQ(CheckCanonicalRepositoryWrite(wc_, kRepo).text(),
            "canonical repository authority is invalid");
}

TEST_F(CanonicalArchiveTest, ReleaseMustMatchItsAuditFile) {
  struct Case {
    const char* name;
    // An ASSERT inside such a callback leaves only the callback; the loop body goes on after it.
    std::function<void()> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"consistent", [] {}, ""},
      {"audit file missing", [&] { std::filesystem::remove(AuditPath(8)); },
       "lstat " + AuditPath(8) + ": No such file or directory"},
      {"audit file in another offset",
       [&] {
         ArchiveReleaseAudit a = testing::ReleaseAudit(kRepo, kUUID);
         // The instant is unchanged and only its offset moves from 0 to +01:00, which is enough to
         // make the audit differ from the release in the record.
         a.requested_at.offset_seconds = 3600;
         ASSERT_FALSE(atomicJSON(AuditPath(8), a));
       },
       "canonical archive audit is missing or inconsistent"},
      {"audit file with trailing data",
       [&] { testing::WriteText(AuditPath(8), testing::ReadText(AuditPath(8)) + "x"); },
       "trailing canonical archive audit data"},
      {"audit file too large",
       [&] { testing::WriteText(AuditPath(8), std::string(16385, ' ')); },
       "unsafe canonical archive audit file"},
      {"audit file is a directory",
       [&] {
         // The file has to go first, since a directory cannot be created over it.
         std::filesystem::remove(AuditPath(8));
         std::filesystem::create_directories(AuditPath(8));
       },
       "unsafe canonical archive audit file"},
      {"audit of another repository",
       [&] {
         // Record and audit are rewritten together and agree with each other, so the foreign
         // repository id is what remains to be refused.
         RepositoryArchivePolicy p = testing::ReleasePolicy(
             "7a7a7a7a-1111-4222-8333-444444444444", kUUID);
         Put(p);
       },
       "canonical archive audit belongs to another repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root. The directory left by one case would otherwise make the
    // next Put fail when it renames its audit file into place.
    std::filesystem::remove_all(wc_);
    std::filesystem::create_directory(wc_);
    Put(testing::ReleasePolicy(kRepo, kUUID));
    c.damage();
    base::Result<repositoryRecord> r = publisher_.loadActiveRepository(kRepo);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
    // The record is read back from disk and checked directly, to show that loading and validating
    // give the same verdict.
    EXPECT_EQ(validateRepositoryArchive(wc_, testing::AuthorityRecords(wc_).Record(kRepo)).text(),
              c.want);
  }
}

TEST_F(CanonicalArchiveTest, LoadActiveRepositoryNeedsAnActiveRecordOfThatId) {
  Put(std::nullopt);
  base::Result<repositoryRecord> r = publisher_.loadActiveRepository(kRepo);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->owner_realm_id, kOwner);
  EXPECT_FALSE(r->archiveProtected());
  // This replaces the active record of the same id, so only the state differs from the load that
  // succeeded above.
  Put(std::nullopt, "initializing");
  EXPECT_EQ(publisher_.loadActiveRepository(kRepo).error().text(),
            "canonical active repository is invalid");
  EXPECT_TRUE(publisher_.loadActiveRepository("5e5e5e5e-1111-4222-8333-000000000000")
                  .error()
                  .is(base::ErrNotExist));
  // An archived policy must not carry a release. Put writes the audit file here too, so the
  // refusal cannot come from a missing file.
  RepositoryArchivePolicy bad = testing::ArchivedPolicy(kUUID);
  bad.release = Boxed<ArchiveReleaseAudit>(testing::ReleaseAudit(kRepo, kUUID));
  Put(bad);
  EXPECT_EQ(publisher_.loadActiveRepository(kRepo).error().text(),
            "unexpected archive release audit");
}

TEST(RepositoryRecordArchiveTest, ProtectedAndReadOnlyByState) {
  struct Case {
    const char* state;
    bool is_protected;
    bool read_only;
  };
  // "freezing" is the odd one: protected but not read-only on the record, although the canonical
  // write gate above refuses writes in that state.
  for (const Case& c : std::vector<Case>{{"preparing", true, true},
                                         {"freezing", true, false},
                                         {"archived", true, true},
                                         {"releasing", true, true},
                                         {"released", false, false}}) {
    SCOPED_TRACE(c.state);
    repositoryRecord r;
    r.archive_policy = testing::ArchivedPolicy(kUUID);
    r.archive_policy->state = c.state;
    EXPECT_EQ(r.archiveProtected(), c.is_protected);
    EXPECT_EQ(r.archiveReadOnly(), c.read_only);
  }
  // A record without a policy is not protected.
  EXPECT_FALSE(repositoryRecord{}.archiveProtected());
}

}  // namespace
}  // namespace torvex::repoworker
