/*
 * Tests the argument errors, the access decision, the capacity merge and the profile of the vadir
 * worker; no request is served. The argument cases end before the bootstrap sandbox, so the test
 * process stays unrestricted. The authority cases read real view files from a temporary directory,
 * with a stub in place of the canonical write check. The capacity case measures real file systems
 * and therefore allows some drift.
 */
#include "internal/servertool/vadir_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "internal/whaleworker/errors.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/authority_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

// One fixed ID per situation, so a failed case shows by its ID which rule broke.
constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRW = "bbbbbbbb-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kRO = "bbbbbbbb-bbbb-4ccc-8ddd-000000000002";
constexpr const char* kOff = "bbbbbbbb-bbbb-4ccc-8ddd-000000000003";
constexpr const char* kArchived = "bbbbbbbb-bbbb-4ccc-8ddd-000000000004";

// Each case must stop with usage status 64 and leave standard output empty, since that stream
// carries the transfer. A lone "-config" is left over as the single argument, so it fails as a
// malformed client ID and not as a missing one. The ID ending in "A" is refused only for its
// upper-case letter, and an empty config path counts as not absolute.
TEST(RunVadirWorker, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-config", "/etc/x.json"}, "torvex-worker vadir-v1: client ID required\n"},
      {{"-config"}, "torvex-worker vadir-v1: client ID must be a canonical UUID\n"},
      {{kClient, kClient}, "torvex-worker vadir-v1: client ID required\n"},
      {{}, "torvex-worker vadir-v1: client ID required\n"},
      {{"11111111-2222-4333-8444-55555555555A"},
       "torvex-worker vadir-v1: client ID must be a canonical UUID\n"},
      {{"-config", "relative.json", kClient}, "Vadir worker arguments: -config path must be absolute\n"},
      {{"-config", "", kClient}, "Vadir worker arguments: -config path must be absolute\n"},
  };
  for (const Case& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(RunVadirWorker(c.args, in, out, err), 64);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// Writes one view with four entries for kClient, then points the authority at it.
class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wc_ = *base::MakeTempDir("vadir-authority-");
    repoworker::testing::AuthorityRecords records(wc_);
    auto entry = [](const char* id, const char* access, const char* state) {
      clientview::Repository r;
      r.repo_id = id;
      r.display_name = "r";
      r.url = repoworker::testing::RepoURL(id);
      r.access = access;
      r.state = state;
      return r;
    };
    // kOff and kArchived are both "rw" in the view. The first is stopped by its state, the second
    // by the write check, so each rule is tested on its own.
    records.WriteView(kClient, kRealm, "normal",
                      {entry(kRW, "rw", "active"), entry(kRO, "r", "active"),
                       entry(kOff, "rw", "disabled"), entry(kArchived, "rw", "active")});
    authority_.ServiceWC = wc_;
    authority_.RepositoriesRoot = "/srv/repos";
    // Stands in for the repoworker check and refuses only kArchived. It also makes sure that the
    // working copy path is handed over.
    authority_.CheckCanonicalRepositoryWrite = [](const std::string& wc, std::string_view repo) {
      EXPECT_FALSE(wc.empty());
      return repo == kArchived ? repoworker::ErrArchiveReadOnly : base::Error();
    };
  }
  void TearDown() override { fs::remove_all(wc_); }
  std::string wc_;
  clientviewVadirAuthority authority_;
};

// kArchived must come back as "r", not as a refusal. The repository ending in 9 is not in the
// view, and the client ending in 6 has no view file; both are denied with the same error as the
// disabled entry.
TEST_F(AuthorityTest, ViewEntriesDecide) {
  struct Case {
    std::string client, repo, access;  // access empty: denied
  };
  const Case cases[] = {
      {kClient, kRW, "rw"},
      {kClient, kRO, "r"},
      {kClient, kOff, ""},
      {kClient, kArchived, "r"},
      {kClient, "bbbbbbbb-bbbb-4ccc-8ddd-000000000009", ""},
      {"11111111-2222-4333-8444-666666666666", kRW, ""},
  };
  for (const Case& c : cases) {
    base::Result<whaleworker::RepositoryAccess> got =
        authority_.ResolveVadir(base::Background(), c.client, c.repo);
    if (c.access.empty()) {
      ASSERT_FALSE(got) << c.repo;
      EXPECT_TRUE(got.error().is(whaleworker::ErrAccessDenied));
    } else {
      ASSERT_TRUE(got) << c.repo;
      EXPECT_EQ(got->Access, c.access) << c.repo;
      EXPECT_EQ(got->RepositoryPath, "/srv/repos/" + c.repo);
    }
  }
  // A view that names another client is refused.
  const std::string other = "11111111-2222-4333-8444-777777777777";
  // The copied file sits in the right place for the other client but still names kClient inside,
  // so kRW stays out of reach although it is listed as "rw".
  fs::create_directories(wc_ + "/clients/" + other);
  fs::copy_file(wc_ + "/clients/" + std::string(kClient) + "/view.json",
                wc_ + "/clients/" + other + "/view.json");
  EXPECT_TRUE(authority_.ResolveVadir(base::Background(), other, kRW)
                  .error()
                  .is(whaleworker::ErrAccessDenied));
}

TEST(VadirStorageCapacity, SmallestFreeOverAllRoots) {
  vadirStorageCapacity none;
  EXPECT_EQ(none.Check(base::Background(), 1).error().text(), "Vadir capacity roots are missing");
  vadirStorageCapacity two;
  // Two roots that are usually separate file systems, so their free counts differ and the minimum
  // has something to choose from.
  two.Roots = {"/", "/dev/shm"};
  base::Result<repoworker::SpaceCheck> a =
      repoworker::FilesystemCapacity("/").Check(base::Background(), 10);
  base::Result<repoworker::SpaceCheck> b =
      repoworker::FilesystemCapacity("/dev/shm").Check(base::Background(), 10);
  base::Result<repoworker::SpaceCheck> both = two.Check(base::Background(), 10);
  ASSERT_TRUE(a && b && both);
  // Free space can change between the three measurements, so the merged value may exceed the
  // earlier minimum by up to 64 MiB. The requirement depends on the size alone and has to match
  // exactly.
  EXPECT_LE(both->available, std::min(a->available, b->available) + (64 << 20));
  EXPECT_EQ(both->required, repoworker::RequiredBytes(10));
  // Two good roots do not make up for a bad one: the relative path fails the whole check.
  two.Roots.push_back("relative");
  EXPECT_FALSE(two.Check(base::Background(), 10));
}

// VadirRoot is unset at first, so row 5 shows the default "vadir" directory under ResultsRoot, and
// svnmucc is looked for beside svnadmin.
TEST(VadirWorkerProfile, ValidatesOnlyAbsolutePaths) {
  serverconfig::Config config;
  config.Repositories.Root = "/srv/repos";
  config.Repositories.ResultsRoot = "/var/torvex/results";
  config.Repositories.SVNAdminBinary = "/usr/bin/svnadmin";
  config.Activation.Root = "/var/torvex/act";
  config.Activation.ServiceWorkingCopy = "/var/torvex/act/wc";
  obsandbox::Profile profile = vadirWorkerProfile("/etc/torvex/server.json", config);
  EXPECT_FALSE(obsandbox::Validate(profile)) << obsandbox::Validate(profile).text();
  EXPECT_EQ(profile.Paths.size(), 17u);
  EXPECT_EQ(profile.Paths[5].Name, "/var/torvex/results/vadir");
  EXPECT_EQ(profile.Paths[6].Name, "/usr/bin/svnmucc");
  // A single relative path is enough for the whole profile to be refused.
  config.Repositories.VadirRoot = "relative/vadir";
  EXPECT_TRUE(obsandbox::Validate(vadirWorkerProfile("/etc/torvex/server.json", config)));
}

}  // namespace
}  // namespace torvex::servertool
