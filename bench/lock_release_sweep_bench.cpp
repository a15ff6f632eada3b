// The lock release sweep runs before every repository-control request. It
// lists the locks of each repository named once and projects each request
// into the views, committing only views that changed; here none does after
// the first pass. 0 requests is what every request pays. The baseline is
// one bare `svnadmin lslocks` of the same repository, and every request
// names that one repository, so "x_baseline" is the cost per repository
// named; "x_baseline_per_request" divides by the count.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "internal/servertool/lock_release_maintenance.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_release_store.hpp"
#include "pkg/repoworker/lock_release_testing.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace {

using namespace torvex;
namespace testing = repoworker::testing;

constexpr char kRepo[] = "e5000001-1111-4222-8333-444444444444";
constexpr char kRealm[] = "a5000001-1111-4222-8333-444444444444";
constexpr char kHolder[] = "c5000001-1111-4222-8333-444444444444";
constexpr char kRequester[] = "c5000002-1111-4222-8333-444444444444";
const char* const kBystanders[] = {"c5000003-1111-4222-8333-444444444444",
                                   "c5000004-1111-4222-8333-444444444444"};

void WriteView(const std::string& wc, const std::string& client) {
  clientview::View v;
  v.schema = std::string(clientview::kSchema);
  v.server_display_name = "Torvex Bench";
  v.client_id = client;
  v.realm_id = kRealm;
  v.realm_alias = "bench-team";
  v.generation = 1;
  v.generated_at = base::Time::FromUnix(1'760'000'000);
  v.client_role = "normal";
  clientview::Repository r;
  r.repo_id = kRepo;
  r.display_name = "Bench";
  r.url = "svn+ssh://_torvex-data@files.example.org/repos/" + std::string(kRepo);
  r.access = "rw";
  r.state = "active";
  r.owner_realm_id = kRealm;
  v.repositories = {r};
  (void)repoworker::atomicJSON(wc + "/clients/" + client + "/view.json", v);
}

// A server with `n` stored requests about locks that stand, swept once so
// that every request is projected.
struct Server {
  std::string dir;
  std::unique_ptr<testing::LockedRepositories> locks;
  serverconfig::Config config;

  explicit Server(int n) {
    dir = *base::MakeTempDir("lock-release-sweep-bench-");
    testing::ServiceRepository service(dir);
    (void)service.Create();
    for (const char* c : {kHolder, kRequester, kBystanders[0], kBystanders[1]}) {
      WriteView(service.wc(), c);
    }
    (void)testing::RunTool(testing::kSvn, {"add", "-q", "--force", service.wc()});
    (void)testing::RunTool(testing::kSvn, {"commit", "-q", "-m", "views", service.wc()});

    std::vector<std::string> files;
    for (int i = 0; i < std::max(n, 1); ++i) files.push_back("f" + std::to_string(i) + ".txt");
    locks = std::make_unique<testing::LockedRepositories>(dir);
    (void)locks->Create(kRepo, files);
    repoworker::FileLockReleaseStore store;
    store.Root = dir + "/results/lock-release-requests";
    for (int i = 0; i < n; ++i) {
      (void)locks->Lock(kHolder, kRepo, files[i], {"-m", "editing"});
      (void)store.Request({kRepo, files[i], locks->Token(kRepo, files[i]), kRequester, kRealm,
                           kHolder, ""});
    }

    config.Repositories.Root = locks->root();
    config.Repositories.ResultsRoot = dir + "/results";
    config.Repositories.SVNAdminBinary = testing::kSvnadmin;
    config.Activation.ServiceWorkingCopy = service.wc();
    config.Activation.SVNBinary = testing::kSvn;
    (void)Sweep();
  }
  ~Server() { std::filesystem::remove_all(dir); }

  bool Sweep() const { return !servertool::sweepLockReleases(base::Background(), config).second; }
  bool LsLocks() const {
    base::Command cmd;
    cmd.path = testing::kSvnadmin;
    cmd.args = {"lslocks", locks->repo(kRepo), "/f0.txt"};
    cmd.env = {"LC_ALL=C.UTF-8"};
    cmd.stdout_to = base::Output::Capture(1 << 20);
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    return r && r->state.success();
  }
};

void BM_SweepLockReleases(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<Server>> servers;
  auto& server = servers[n];
  if (!server) server = std::make_unique<Server>(n);
  static const double baseline = bench::TimeNs([&] { return server->LsLocks(); });
  const double per = bench::MeasureAgainst(state, baseline, [&] { return server->Sweep(); });
  if (n > 0 && per > 0) state.counters["x_baseline_per_request"] = per / baseline / n;
}
BENCHMARK(BM_SweepLockReleases)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
