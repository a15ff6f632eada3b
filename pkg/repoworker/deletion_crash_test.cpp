// A deletion killed at every durable step: the next run finishes it, or the
// start-up pass undoes an uncommitted one, and at every point the
// repository opens with all its revisions or a verified archive of them
// exists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/commit_block.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::RunTool;

constexpr const char* kRepo = "0d2f9a1e-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kOp = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr const char* kRealm = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";
constexpr const char* kQuotaTarget = "/usr/local/libexec/torvex/torvex-worker";

// An authority that agrees to everything.
class AgreeingAuthority final : public AuthorityPublisher, public DeleteAuthority {
 public:
  base::Error Publish(const base::Context&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Error Delete(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Error AuthorizeDelete(const base::Context&, const std::string&,
                              const std::string&) const override {
    return {};
  }
};

// The real effects, with a stop named `at` before a call or at a step.
class StoppingEffects final : public Effects, public DeleteOwnershipChecker {
 public:
  StoppingEffects(std::shared_ptr<ServerEffects> real, std::string at)
      : real_(std::move(real)), at_(std::move(at)) {
    // The steps inside the real effects come through this hook, the calls between them through the
    // overrides below; both end in stop(). The hook holds a bare pointer to this object, so it is
    // valid only as long as the object lives.
    real_->HookStep = [this](std::string_view step) { stop(step); };
  }
  void stop(std::string_view point) const {
    // SIGKILL cannot be caught: no destructor or cleanup handler runs, and what is on disk stays
    // exactly as the step left it, as in a crash.
    if (point == at_) ::raise(SIGKILL);
  }

  base::Error CreateFSFS(const base::Context&, const std::string&,
                         const std::string&) const override {
    return base::Error::New("unused");
  }
  base::Error PublishAuthority(const base::Context&, const std::string&, const std::string&,
                               const std::string&, const std::string&,
                               const std::string&) const override {
    return base::Error::New("unused");
  }
  base::Error RollbackCreate(const base::Context&, const std::string&,
                             const std::string&) const override {
    return base::Error::New("unused");
  }
  base::Error AuthorizeDelete(const base::Context& ctx, const std::string& repo,
                              const std::string& realm) const override {
    return real_->AuthorizeDelete(ctx, repo, realm);
  }
  base::Error CheckDeleteOwnership(const std::string& repo, const std::string& op) const override {
    // Stopping ahead of the real call leaves its work undone, so the next run meets the state as
    // it was just before. The overrides that stop further down work the same way.
    stop("recorded allocated");
    return real_->CheckDeleteOwnership(repo, op);
  }
  base::Error PrepareDelete(const base::Context& ctx, const std::string& repo,
                            const std::string& op) const override {
    return real_->PrepareDelete(ctx, repo, op);
  }
  base::Error RestoreDelete(const base::Context& ctx, const std::string& repo,
                            const std::string& op) const override {
    return real_->RestoreDelete(ctx, repo, op);
  }
  base::Error WithdrawAuthority(const base::Context& ctx, const std::string& repo,
                                const std::string& realm) const override {
    stop("recorded blocked");
    return real_->WithdrawAuthority(ctx, repo, realm);
  }
  base::Result<base::Time> ArchiveAndDeleteFSFS(const base::Context& ctx, const std::string& repo,
                                                const std::string& op) const override {
    stop("recorded withdrawn");
    return real_->ArchiveAndDeleteFSFS(ctx, repo, op);
  }

 private:
  std::shared_ptr<ServerEffects> real_;
  std::string at_;
};

class DeletionCrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("deletion-crash-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    effects_ = std::make_shared<ServerEffects>();
    effects_->SVNAdmin = testing::kSvnadmin;
    effects_->RepositoriesRoot = dir_ + "/repos";
    effects_->DeletionArchiveRoot = dir_ + "/archive";
    effects_->DeletionRetentionDays = 30;
    // A fixed clock makes the retention date predictable: 2026-03-01 plus 30 days gives
    // 2026-03-31, in whichever process it is computed.
    effects_->Now = [] { return *base::ParseRFC3339("2026-03-01T10:00:00Z"); };
    effects_->Authority = std::make_shared<const AgreeingAuthority>();
    std::filesystem::create_directories(effects_->RepositoriesRoot);
    // A new repository starts at revision 0 and each mkdir below commits one, so the youngest is
    // 2. The commits come before the hook is linked, as Subversion would otherwise run it for
    // them.
    ASSERT_EQ(RunTool(testing::kSvnadmin, {"create", repo()}).exit_code, 0);
    for (const char* d : {"a", "b"}) {
      ASSERT_EQ(RunTool(testing::kSvn, {"mkdir", "-m", d, "--", "file://" + repo() + "/" + d})
                    .exit_code,
                0);
    }
    // The realm quota's link, which must come back unchanged.
    ASSERT_EQ(::symlink(kQuotaTarget, hook().c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string repo() const { return effects_->RepositoriesRoot + "/" + kRepo; }
  [[nodiscard]] std::string hook() const { return repo() + "/hooks/pre-commit"; }

  // A new backend on the same directory each time: what a killed child knew reaches the next run
  // only through the files under dir_.
  std::unique_ptr<DurableBackend> backend(std::shared_ptr<const Effects> effects) const {
    auto b = std::make_unique<DurableBackend>();
    b->Root = dir_ + "/backend";
    b->URLPrefix = "svn+ssh://_torvex-client@host/";
    b->Effects = std::move(effects);
    return b;
  }

  // The repository with both revisions, or a verified archive of them.
  void expectNothingLost() {
    // While the repository is in place it has to be whole, and its archive is not looked at. Once
    // it is gone the archive must load, with metadata and dump named after the repository and the
    // operation.
    if (std::filesystem::exists(repo())) {
      EXPECT_EQ(RunTool(testing::kSvnlook, {"youngest", repo()}).output, "2\n");
      struct stat st {};
      // lstat looks at the link itself, so the check holds even if the link's target is absent
      // from the test machine.
      EXPECT_EQ(::lstat(hook().c_str(), &st), 0) << "pre-commit absent";
      return;
    }
    const std::string base = effects_->DeletionArchiveRoot + "/" + kRepo + "-" + kOp;
    base::Result<std::optional<DeletionArchiveMeta>> found =
        loadDeletionArchive(base + ".json", base + ".svndump", kRepo, kOp);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(*found) << "neither the repository nor its archive";
  }

  std::string dir_;
  std::shared_ptr<ServerEffects> effects_;
};

// One run per stop. A child performs the deletion and dies at the named point; the parent then
// acts as the restarted service, running the start-up pass first and the same deletion again after
// it, and checks after each step that no revision is lost.
TEST_P(DeletionCrashTest, TheNextRunFinishesOrTheStartUpPassRestores) {
  const std::string at = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The wrapper is made after the fork, so the hook is set in the child's memory only and the
    // parent keeps unstopped effects.
    auto b = backend(std::make_shared<const StoppingEffects>(effects_, at));
    base::Result<base::Time> done = b->Delete(base::Background(), kOp, kRealm, kRepo);
    // No override stops at this point, so the child raises the signal itself once Delete has
    // succeeded.
    if (at == "recorded deleted" && done) ::raise(SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that misses its stop leaves through _exit(3), which skips the fixture's teardown and
  // so keeps the directory for the parent; its raw status is then 768, 3 shifted left by eight
  // bits.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not reach " << at << " (status " << status << ")";
  expectNothingLost();

  effects_->HookStep = nullptr;
  auto b = backend(effects_);
  ASSERT_FALSE(b->ReapUncommittedDeletes(base::Background()));
  expectNothingLost();
  DeletionRecord record;
  // Read after the pass, because the stage on disk decides what to expect: an allocated deletion
  // has been undone, while for a later stage the Delete below must lead to the end.
  ASSERT_FALSE(DecodeDeletionRecord(ReadText(b->Root + "/delete-" + kOp + ".json"), record));
  if (record.stage == "allocated") {
    // Never committed: the repository is back as it was.
    EXPECT_EQ(std::filesystem::read_symlink(hook()).string(), kQuotaTarget);
    for (const auto& e : std::filesystem::directory_iterator(repo() + "/hooks")) {
      EXPECT_EQ(e.path().filename().string().find("torvex-delete"), std::string::npos)
          << e.path();
    }
  }

  // The same ids as in the child, so this continues or repeats that operation rather than starting
  // another.
  base::Result<base::Time> retain = b->Delete(base::Background(), kOp, kRealm, kRepo);
  ASSERT_TRUE(retain) << retain.error().text();
  EXPECT_EQ(base::FormatRFC3339(*retain), "2026-03-31T10:00:00Z");
  EXPECT_FALSE(std::filesystem::exists(repo()));
  EXPECT_FALSE(std::filesystem::exists(effects_->RepositoriesRoot + "/.verify-delete-" + kOp));
  expectNothingLost();
}

// Runs `body` in a child that must die by SIGKILL at its stop.
void killedChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

using RestoreCrashTest = DeletionCrashTest;

// A crash during the repair itself: the first child dies with the block in place, the second while
// undoing that, and the parent's pass must still bring back the original link. The fixture runs
// without a parameter here, so GetParam must not be called.
TEST_F(RestoreCrashTest, AStopInsideTheRestoreIsFinishedByTheNextPass) {
  killedChild([&] {
    (void)backend(std::make_shared<const StoppingEffects>(effects_, "prepare: block in place"))
        ->Delete(base::Background(), kOp, kRealm, kRepo);
  });
  killedChild([&] {
    (void)backend(std::make_shared<const StoppingEffects>(effects_, "restore: hook examined"))
        ->ReapUncommittedDeletes(base::Background());
  });
  expectNothingLost();
  effects_->HookStep = nullptr;
  auto b = backend(effects_);
  ASSERT_FALSE(b->ReapUncommittedDeletes(base::Background()));
  EXPECT_EQ(std::filesystem::read_symlink(hook()).string(), kQuotaTarget);
  EXPECT_FALSE(std::filesystem::exists(repo() + "/hooks/" + deletionHookBackupName(kOp)));
  ASSERT_TRUE(b->Delete(base::Background(), kOp, kRealm, kRepo));
  expectNothingLost();
}

// A name here has to match a stop exactly; one that matches nothing lets the child run to its end
// and fails the test.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, DeletionCrashTest,
    ::testing::Values("recorded allocated", "prepare: hook linked to backup",
                      "prepare: block in place", "recorded blocked", "recorded withdrawn",
                      "archive: dumped", "verify: created", "verify: loaded", "archive: recorded",
                      "recorded deleted"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name;
      for (const char* c = info.param; *c; ++c) {
        // gtest takes no spaces or colons in a test name, so "verify: loaded" becomes
        // "verifyloaded". The cast matters because isalnum is undefined for negative values other
        // than EOF.
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

}  // namespace
}  // namespace torvex::repoworker
