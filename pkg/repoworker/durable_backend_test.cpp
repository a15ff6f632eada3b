/*
 * Drives the durable backend against a temporary directory and a fake set of effects, then
 * compares three things: the returned value or error text, the ordered log of effect calls, and
 * the bytes of the record left on disk. Crashes are imitated by writing a record at a chosen stage
 * by hand, or by making one effect fail, and then calling the backend again. Error texts are
 * compared in full nearly everywhere, so rewording a message in the backend breaks these tests.
 * Each test gets its own root, fake and backend, and clears the log between steps to count the
 * calls of a single step.
 */
#include "pkg/repoworker/durable_backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/files.hpp"
#include "pkg/repoworker/svn_testing.hpp"
#include "public-shares/channel/trash_ids.hpp"

namespace torvex::repoworker {
namespace {

// The ids are fixed so that expected paths, call logs and record bytes can be spelled out. The
// repository id has to agree with the one the backend derives from the operation id, or the fresh
// creation test fails.
constexpr const char* kOp = "3f2b8f0e-6a1c-4c1e-9a5e-2d1f0b7c9a11";
constexpr const char* kRepo = "13789213-c558-5b72-8891-b0e455d2860b";  // name-based id of kOp
constexpr const char* kRealm = "0b8e1c52-2f7d-4f34-9d0e-6c1a5b7e3d21";
constexpr const char* kOtherRealm = "5d6c7b8a-1e2f-4a3b-8c9d-0e1f2a3b4c5d";
constexpr const char* kPrefix = "svn+ssh://_torvex-client@example.org/";

// Records the effects it is asked for; an entry in `fail` makes that
// operation fail with its text.
class FakeEffects : public Effects, public RealmQuotaEffects {
 public:
  // Mutable because the effect methods are const, yet each has to append here.
  mutable std::vector<std::string> calls;
  // Keyed by the short word each method hands to note, not by the method's name: "Publish" stops
  // PublishAuthority and "Withdraw" stops WithdrawAuthority. The value becomes the error text.
  std::map<std::string, std::string> fail;
  // The half second shows that fractions survive the trip through the record: 1800000000 s plus
  // 500000000 ns is stored as 2027-01-15T08:00:00.5Z and has to read back equal.
  base::Time retain = base::Time::FromUnix(1800000000, 500000000);

  base::Error CreateFSFS(const base::Context&, const std::string& repo,
                         const std::string& op) const override {
    return note("CreateFSFS " + repo + " " + op, "CreateFSFS");
  }
  base::Error PublishAuthority(const base::Context&, const std::string& repo,
                               const std::string& realm, const std::string& name,
                               const std::string& url, const std::string& purpose) const override {
    // Brackets keep an absent purpose visible in the log, as a trailing "[]".
    return note("Publish " + repo + " " + realm + " " + name + " " + url + " [" + purpose + "]",
                "Publish");
  }
  base::Error RollbackCreate(const base::Context&, const std::string& repo,
                             const std::string& realm) const override {
    return note("Rollback " + repo + " " + realm, "Rollback");
  }
  base::Error AuthorizeDelete(const base::Context&, const std::string& repo,
                              const std::string&) const override {
    return note("AuthorizeDelete " + repo, "AuthorizeDelete");
  }
  base::Error PrepareDelete(const base::Context&, const std::string& repo,
                            const std::string&) const override {
    return note("PrepareDelete " + repo, "PrepareDelete");
  }
  base::Error RestoreDelete(const base::Context&, const std::string& repo,
                            const std::string&) const override {
    return note("RestoreDelete " + repo, "RestoreDelete");
  }
  base::Error WithdrawAuthority(const base::Context&, const std::string& repo,
                                const std::string&) const override {
    return note("Withdraw " + repo, "Withdraw");
  }
  base::Result<base::Time> ArchiveAndDeleteFSFS(const base::Context&, const std::string& repo,
                                                const std::string&) const override {
    // Logged before the failure is looked up, like the other effects. The retention time is handed
    // out only on success, so a test that sees it knows the archive step went through.
    if (base::Error err = note("Archive " + repo, "Archive")) return base::Fail(err);
    return retain;
  }
  base::Error MarkRealmQuota(const base::Context&, const std::string& repo,
                             const std::string&) const override {
    return note("Quota " + repo, "Quota");
  }

 private:
  // Appends the call first and decides its result second, so failed calls are in the log too. An
  // entry in the map keeps failing its operation until the test erases it, which lets one setting
  // cover both a create and the start-up pass after it.
  base::Error note(const std::string& call, const std::string& key) const {
    calls.push_back(call);
    auto it = fail.find(key);
    return it == fail.end() ? base::Error{} : base::Error::New(it->second);
  }
};

// Holds a backend wired to the fake, plus helpers that name and write its record files.
class DurableBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("backend-test-");
    effects_ = std::make_shared<FakeEffects>();
    // The root is named but not created, so the backend has to make it itself; the fresh creation
    // test relies on this to check the directory's mode.
    backend_.Root = dir_ + "/backend";
    backend_.URLPrefix = kPrefix;
    // The backend and the fixture share one fake, so changes to its failures or log take effect
    // between calls without rewiring the backend.
    backend_.Effects = effects_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string creationPath(const std::string& op = kOp) { return backend_.Root + "/" + op + ".json"; }
  std::string deletionPath(const std::string& op = kOp) {
    return backend_.Root + "/delete-" + op + ".json";
  }
  // Plants a creation record as a crash at the given stage would leave it, replacing an earlier
  // one. It has no purpose and is fixed to kOp, kRealm and "Docs", so a test that resumes it must
  // pass those same values or get a parameter conflict instead.
  void writeCreation(const std::string& stage, const std::string& extra = "") {
    std::filesystem::create_directories(backend_.Root);
    testing::WriteText(creationPath(),
                             std::string("{\"operation_id\":\"") + kOp + "\",\"realm_id\":\"" +
                                 kRealm + "\",\"name\":\"Docs\",\"repo_id\":\"" + kRepo +
                                 "\",\"url\":\"" + kPrefix + kRepo + "\",\"stage\":\"" + stage +
                                 "\"" + extra + "}");
  }

  std::string dir_;
  std::shared_ptr<FakeEffects> effects_;
  DurableBackend backend_;
};

TEST_F(DurableBackendTest, FreshCreationRunsEveryStageAndTheRepeatRunsNothing) {
  base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_TRUE(repo) << repo.error().text();
  EXPECT_EQ(repo->RepoID, kRepo);
  EXPECT_EQ(repo->URL, std::string(kPrefix) + kRepo);
  // Order matters here: the quota marker comes before publication, so a repository isn't published
  // until its quota step has succeeded.
  EXPECT_EQ(effects_->calls,
            (std::vector<std::string>{std::string("CreateFSFS ") + kRepo + " " + kOp,
                                      std::string("Quota ") + kRepo,
                                      std::string("Publish ") + kRepo + " " + kRealm + " Docs " +
                                          kPrefix + kRepo + " []"}));
  // Pins the stored form byte for byte: member order, two-space indent, one final newline, and no
  // "purpose" member at all when the purpose is empty.
  EXPECT_EQ(testing::ReadText(creationPath()),
            std::string("{\n  \"operation_id\": \"") + kOp + "\",\n  \"realm_id\": \"" + kRealm +
                "\",\n  \"name\": \"Docs\",\n  \"repo_id\": \"" + kRepo + "\",\n  \"url\": \"" +
                kPrefix + kRepo + "\",\n  \"stage\": \"published\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(creationPath().c_str(), &st), 0);
  // The mask 07777 drops the file type bits that stat also reports and keeps the permission and
  // special bits, so the record must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat root {};
  ASSERT_EQ(::stat(backend_.Root.c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0700u);

  // A published record answers the repeat by itself, with the same repository id and no effect
  // run.
  effects_->calls.clear();
  base::Result<Repository> again = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RepoID, kRepo);
  EXPECT_TRUE(effects_->calls.empty());

  // Another realm or name under the same operation changes nothing.
  for (auto [realm, name] : {std::pair{kOtherRealm, "Docs"}, std::pair{kRealm, "Other"}}) {
    base::Result<Repository> conflict = backend_.Create(base::Background(), kOp, realm, name);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "operation parameters conflict");
  }
  EXPECT_TRUE(effects_->calls.empty());
}

TEST_F(DurableBackendTest, RefusesBadInputBeforeWritingAnything) {
  struct Case {
    std::string op, realm, prefix, want;
  };
  // "not-a-uuid" has 10 characters and "nope" has 4, hence the numbers in the messages. The braced
  // id is 38 characters long, a length the parser accepts for the braced form, so it gets past the
  // length check and fails on its closing character instead.
  const std::vector<Case> cases = {
      {"not-a-uuid", kRealm, kPrefix, "invalid UUID length: 10"},
      {kOp, "nope", kPrefix, "invalid UUID length: 4"},
      {"{3f2b8f0e-6a1c-4c1e-9a5e-2d1f0b7c9a11/", kRealm, kPrefix, "invalid UUID format"},
      {kOp, kRealm, "https://example.org/",
       "repository URL prefix must use restricted svn+ssh transport without an explicit port"},
  };
  for (const Case& c : cases) {
    backend_.URLPrefix = c.prefix;
    base::Result<Repository> repo = backend_.Create(base::Background(), c.op, c.realm, "Docs");
    ASSERT_FALSE(repo) << c.op;
    EXPECT_EQ(repo.error().text(), c.want);
  }
  EXPECT_TRUE(effects_->calls.empty());
  // Looks at kOp's path, which the cases with a valid operation id but a bad realm or prefix would
  // have written had the record come before the checks.
  EXPECT_FALSE(std::filesystem::exists(creationPath()));

  // A relative root and missing effects are each enough to be incomplete, and both a client call
  // and a start-up pass refuse before touching anything.
  DurableBackend incomplete;
  incomplete.Root = "relative";
  incomplete.Effects = effects_;
  EXPECT_EQ(incomplete.Create(base::Background(), kOp, kRealm, "x").error().text(),
            "repository backend is incomplete");
  incomplete.Root = "/x";
  incomplete.Effects = nullptr;
  EXPECT_EQ(incomplete.ReapFailedCreates(base::Background()).text(),
            "repository backend is incomplete");
}

// When the rollback succeeds within the failing call, the record is removed as well. Nothing then
// remembers the attempt, so the same operation id may be used again at once.
TEST_F(DurableBackendTest, FailedPublicationRollsBackAndTheRepeatStartsAfresh) {
  effects_->fail["Publish"] = "svn commit authority: refused";
  base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().text(),
            "publish authority: svn commit authority: refused; repository was rolled back");
  EXPECT_EQ(effects_->calls.back(), std::string("Rollback ") + kRepo + " " + kRealm);
  EXPECT_FALSE(std::filesystem::exists(creationPath()));

  effects_->fail.clear();
  effects_->calls.clear();
  // The repository id comes from the operation id, so the second attempt yields the same id and
  // begins at the first effect again.
  repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_TRUE(repo) << repo.error().text();
  EXPECT_EQ(repo->RepoID, kRepo);
  EXPECT_EQ(effects_->calls.front(), std::string("CreateFSFS ") + kRepo + " " + kOp);
}

TEST_F(DurableBackendTest, RollbackThatFailsStaysPendingUntilTheStartUpPass) {
  effects_->fail["Publish"] = "commit refused";
  effects_->fail["Rollback"] = "publisher down";
  base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().text(), "publish authority: commit refused; rollback pending: publisher down");
  EXPECT_NE(testing::ReadText(creationPath()).find("\"rollback_pending\""), std::string::npos);

  // The "Rollback" entry is still set, so the pass fails too; its error names the operation whose
  // rollback is stuck.
  EXPECT_EQ(backend_.ReapFailedCreates(base::Background()).text(),
            std::string("rollback failed create ") + kOp + ": publisher down");
  // The client's repeat finishes the rollback too, and says so.
  effects_->fail.erase("Rollback");
  // "Publish" would still fail, but the answer is about the rollback: this call finishes the old
  // rollback and doesn't go on to create. A further request is needed, unlike the case where the
  // first call had already removed the record.
  repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().text(),
            "previous repository creation was rolled back; submit a new create request");
  EXPECT_FALSE(std::filesystem::exists(creationPath()));

  // "rollback_pending" means the rollback effect may not have finished, so it runs once more.
  // "rolled_back" means that effect is done and just the record is left to remove, hence no call.
  for (const char* stage : {"rollback_pending", "rolled_back"}) {
    writeCreation(stage);
    effects_->calls.clear();
    ASSERT_FALSE(backend_.ReapFailedCreates(base::Background())) << stage;
    EXPECT_FALSE(std::filesystem::exists(creationPath())) << stage;
    EXPECT_EQ(effects_->calls.size(), std::string(stage) == "rollback_pending" ? 1u : 0u);
  }
}

// Each stage names what has already finished, so a resumed create runs only the effects after it.
// A record at "allocated" can't tell whether the file system creation had begun, so that effect is
// called again and has to cope with a repeat.
TEST_F(DurableBackendTest, ResumesEachRecordedStage) {
  struct Case {
    std::string stage;
    std::vector<std::string> calls_prefix;  // first word of each call
    std::string error;
  };
  const std::vector<Case> cases = {
      {"allocated", {"CreateFSFS", "Quota", "Publish"}, ""},
      {"fsfs_created", {"Quota", "Publish"}, ""},
      {"published", {}, ""},
      {"prune_pending", {}, "invalid repository backend stage"},
      {"archived", {}, "invalid repository backend stage"},
  };
  for (const Case& c : cases) {
    writeCreation(c.stage);
    effects_->calls.clear();
    base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
    EXPECT_EQ(repo ? "" : repo.error().text(), c.error) << c.stage;
    std::vector<std::string> words;
    // Cuts each logged call at its first space, so "Quota 13789213-..." is compared as "Quota".
    for (const std::string& call : effects_->calls) words.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(words, c.calls_prefix) << c.stage;
  }

  // A quota failure keeps the record at "fsfs_created".
  writeCreation("fsfs_created");
  // Unlike a failed publication, a failed quota step triggers no rollback; the record stays where
  // it was and a later create can retry from there.
  effects_->fail["Quota"] = "marker conflict";
  base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  EXPECT_EQ(repo.error().text(), "realm quota: marker conflict");
  EXPECT_NE(testing::ReadText(creationPath()).find("\"fsfs_created\""), std::string::npos);
}

TEST_F(DurableBackendTest, PurposeIsKeptRepairedOrRefused) {
  base::Result<Repository> repo =
      backend_.CreateWithPurpose(base::Background(), kOp, kRealm, "Trash", "upload_trash");
  ASSERT_TRUE(repo);
  EXPECT_NE(testing::ReadText(creationPath()).find("\"purpose\": \"upload_trash\""),
            std::string::npos);
  // Two different non-empty purposes conflict, while the plain create below, which gives no
  // purpose, accepts the recorded one.
  EXPECT_EQ(
      backend_.CreateWithPurpose(base::Background(), kOp, kRealm, "Trash", "upload_shelf")
          .error()
          .text(),
      "operation purpose conflicts");
  effects_->calls.clear();
  EXPECT_TRUE(backend_.Create(base::Background(), kOp, kRealm, "Trash"));
  EXPECT_TRUE(effects_->calls.empty());

  // A published record without a purpose gains it by republishing.
  writeCreation("published");
  effects_->calls.clear();
  // The planted record carries the name "Docs", so the request has to use it rather than "Trash".
  // One publish call carries the new purpose; neither the creation nor the quota step is repeated.
  ASSERT_TRUE(backend_.CreateWithPurpose(base::Background(), kOp, kRealm, "Docs", "upload_shelf"));
  ASSERT_EQ(effects_->calls.size(), 1u);
  EXPECT_NE(effects_->calls[0].find("[upload_shelf]"), std::string::npos);
  EXPECT_NE(testing::ReadText(creationPath()).find("upload_shelf"), std::string::npos);
}

TEST_F(DurableBackendTest, LegacyUploadTrashRecordGainsItsPurposeAtStartUp) {
  const std::string trash_op = publicshares::channel::TrashOperationID(kRealm);
  const std::string trash_repo = publicshares::channel::TrashRepositoryID(kRealm);
  // Pinned because records are filed under the operation id: if the derivation changed, the trash
  // record already on disk for a realm would no longer be found under its new id.
  EXPECT_EQ(trash_op, "78e635a8-2574-5532-b7ac-92eb37ad1ac2");
  EXPECT_EQ(trash_repo, "cc05fe1f-57d8-5cc5-9bdd-d197a4838b27");
  ASSERT_TRUE(backend_.Create(base::Background(), trash_op, kRealm, "Trash"));
  // An ordinary repository in the same realm serves as the control; the single call expected below
  // shows that the pass leaves it alone.
  ASSERT_TRUE(backend_.Create(base::Background(), kOp, kRealm, "Docs"));
  effects_->calls.clear();
  ASSERT_FALSE(backend_.RepairLegacyUploadTrashPurposes(base::Background()));
  ASSERT_EQ(effects_->calls.size(), 1u);
  EXPECT_NE(effects_->calls[0].find(trash_repo), std::string::npos);
  EXPECT_NE(effects_->calls[0].find("[upload_trash]"), std::string::npos);
  EXPECT_NE(testing::ReadText(creationPath(trash_op)).find("upload_trash"),
            std::string::npos);
  effects_->calls.clear();
  // Once the purpose is stored, the pass finds nothing to repair, so running it at each start
  // costs no effects.
  ASSERT_FALSE(backend_.RepairLegacyUploadTrashPurposes(base::Background()));
  EXPECT_TRUE(effects_->calls.empty());
}

TEST_F(DurableBackendTest, DeletionRunsOnceAndLeavesItsReceipt) {
  base::Result<base::Time> retain = backend_.Delete(base::Background(), kOp, kRealm, kRepo);
  ASSERT_TRUE(retain) << retain.error().text();
  EXPECT_EQ(*retain, effects_->retain);
  // Checks the number of effects, not their order.
  EXPECT_EQ(effects_->calls.size(), 4u);
  EXPECT_EQ(testing::ReadText(deletionPath()),
            std::string("{\n  \"operation_id\": \"") + kOp + "\",\n  \"realm_id\": \"" + kRealm +
                "\",\n  \"repo_id\": \"" + kRepo +
                "\",\n  \"stage\": \"deleted\",\n  \"retain_until\": \"2027-01-15T08:00:00.5Z\"\n}\n");

  effects_->calls.clear();
  retain = backend_.Delete(base::Background(), kOp, kRealm, kRepo);
  ASSERT_TRUE(retain);
  EXPECT_EQ(*retain, effects_->retain);
  // A repeat is authorized again even though the deletion is finished, but nothing is archived
  // twice: the time returned is the one parsed back from the record.
  EXPECT_EQ(effects_->calls, (std::vector<std::string>{std::string("AuthorizeDelete ") + kRepo}));
  EXPECT_EQ(backend_.Delete(base::Background(), kOp, kOtherRealm, kRepo).error().text(),
            "repository deletion parameters conflict");

  base::Result<DeletionReceipt> receipt = backend_.DeletedRepository(kOp, kRealm, kRepo);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->RetainUntil, effects_->retain);
  // A realm that doesn't match gets the same text as a deletion that hasn't finished, so the
  // caller can't tell the two apart.
  EXPECT_EQ(backend_.DeletedRepository(kOp, kOtherRealm, kRepo).error().text(),
            "repository deletion receipt is unavailable");
}

TEST_F(DurableBackendTest, FailedPreparationIsRestoredAndStaysAllocated) {
  effects_->fail["PrepareDelete"] = "commit block failed";
  // When the restore works, the preparation error comes back unchanged; only when both fail are
  // the two texts joined, as in the next call.
  EXPECT_EQ(backend_.Delete(base::Background(), kOp, kRealm, kRepo).error().text(),
            "commit block failed");
  effects_->fail["RestoreDelete"] = "restore failed";
  EXPECT_EQ(backend_.Delete(base::Background(), kOp, kRealm, kRepo).error().text(),
            "prepare repository deletion: commit block failed; restore uncommitted preparation: "
            "restore failed");
  // Still "allocated" after both failures, so a repeat or the start-up pass can take it up again.
  EXPECT_NE(testing::ReadText(deletionPath()).find("\"allocated\""), std::string::npos);
  effects_->fail.clear();
  // Now preparation succeeds and the next step fails. No receipt is given for a deletion that
  // stopped partway, even with the right ids.
  effects_->fail["Withdraw"] = "publisher down";
  EXPECT_EQ(backend_.Delete(base::Background(), kOp, kRealm, kRepo).error().text(),
            "publisher down");
  EXPECT_EQ(backend_.DeletedRepository(kOp, kRealm, kRepo).error().text(),
            "repository deletion receipt is unavailable");
}

TEST_F(DurableBackendTest, DeletionStartUpPassStopsAtTheFirstBadRecord) {
  // Takes the file name and the operation id separately, so that a record can disagree with the
  // name it is stored under.
  auto record = [&](const std::string& file, const std::string& op, const std::string& realm,
                    const std::string& stage) {
    std::filesystem::create_directories(backend_.Root);
    testing::WriteText(backend_.Root + "/" + file,
                             "{\"operation_id\":\"" + op + "\",\"realm_id\":\"" + realm +
                                 "\",\"repo_id\":\"" + kRepo + "\",\"stage\":\"" + stage + "\"}");
  };
  const std::string file = std::string("delete-") + kOp + ".json";
  struct Case {
    std::string op, realm, stage, want;
  };
  // kOtherRealm stands in as an operation id in the fourth case simply because it is a valid UUID
  // that differs from the one in the file name. "blocked" is a valid stage that this pass leaves
  // untouched, whereas "allocated" costs one effect.
  const std::vector<Case> cases = {
      {kOp, kRealm, "allocated", ""},
      {kOp, kRealm, "blocked", ""},
      {kOp, kRealm, "archived", "repository deletion record " + file + " has invalid stage"},
      {kOtherRealm, kRealm, "blocked",
       "repository deletion record " + file + " conflicts with its filename"},
      {kOp, "x", "blocked", "repository deletion record " + file + " has invalid realm ID"},
  };
  for (const Case& c : cases) {
    record(file, c.op, c.realm, c.stage);
    effects_->calls.clear();
    EXPECT_EQ(backend_.ReapUncommittedDeletes(base::Background()).text(), c.want) << c.stage;
    EXPECT_EQ(effects_->calls.size(), c.stage == "allocated" ? 1u : 0u) << c.stage;
  }
  testing::WriteText(backend_.Root + "/" + file, "{");
  // rfind with position 0 tests for a prefix, so the JSON parser's own wording after the colon
  // isn't pinned.
  EXPECT_EQ(backend_.ReapUncommittedDeletes(base::Background()).text().rfind(
                "invalid repository deletion record " + file + ": ", 0),
            0u);
  // Names that are not records are passed over.
  std::filesystem::remove(backend_.Root + "/" + file);
  // Both files hold broken JSON on purpose: had either pass tried to decode them, it would have
  // returned an error.
  testing::WriteText(backend_.Root + "/delete-nope.json", "{");
  testing::WriteText(backend_.Root + "/.backend-x.tmp", "{");
  EXPECT_FALSE(backend_.ReapUncommittedDeletes(base::Background()));
  EXPECT_FALSE(backend_.ReapFailedCreates(base::Background()));

  // A missing root holds nothing to do.
  std::filesystem::remove_all(backend_.Root);
  EXPECT_FALSE(backend_.ReapFailedCreates(base::Background()));
  EXPECT_FALSE(backend_.RepairLegacyUploadTrashPurposes(base::Background()));
  EXPECT_FALSE(backend_.ReapUncommittedDeletes(base::Background()));
}

}  // namespace
}  // namespace torvex::repoworker
