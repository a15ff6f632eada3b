// Commits into a quota-marked repository (the pre-commit hook sums every
// repository of the realm) with 1 and 50 repositories in the realm, and
// svn lock/unlock through the lock guard hooks, each against the same
// operation on a repository without hooks. The counter "x_baseline" is the
// ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/realm_quota.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRealm = "0b8e1c52-2f7d-4f34-9d0e-6c1a5b7e3d21";

bool Tool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/bin/" + tool;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C.UTF-8"};
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  return r && r->state.success();
}

// A repositories root with `realm_repos` repositories of the realm, the
// first of them checked out, and a plain repository checked out beside it.
class Fixture {
 public:
  explicit Fixture(int realm_repos) {
    dir_ = *base::MakeTempDir("storage-hooks-bench-");
    fs::create_directories(dir_ + "/repos");
    for (int i = 0; i < realm_repos; ++i) {
      const std::string repo = dir_ + "/repos/r" + std::to_string(i);
      Tool("svnadmin", {"create", repo});
      (void)repoworker::InstallRealmQuota(repo, TORVEX_WORKER_PATH, kRealm, 1LL << 30);
      (void)repoworker::InstallLockGuards(repo, TORVEX_WORKER_PATH);
    }
    Tool("svnadmin", {"create", dir_ + "/plain"});
    Tool("svn", {"checkout", "-q", "file://" + dir_ + "/repos/r0", dir_ + "/wc"});
    Tool("svn", {"checkout", "-q", "file://" + dir_ + "/plain", dir_ + "/plain-wc"});
    for (const char* wc : {"/wc", "/plain-wc"}) {
      std::ofstream(dir_ + wc + "/f.txt") << "0\n";
      Tool("svn", {"add", "-q", dir_ + wc + "/f.txt"});
      Tool("svn", {"commit", "-q", "-m", "add", dir_ + wc});
    }
  }
  ~Fixture() { fs::remove_all(dir_); }

  bool Commit(bool hooked) {
    const std::string wc = dir_ + (hooked ? "/wc" : "/plain-wc");
    std::ofstream(wc + "/f.txt") << ++count_ << "\n";
    return Tool("svn", {"commit", "-q", "-m", "edit", wc});
  }
  bool LockUnlock(bool hooked) {
    const std::string file = dir_ + (hooked ? "/wc" : "/plain-wc") + "/f.txt";
    return Tool("svn", {"lock", "-q", file}) && Tool("svn", {"unlock", "-q", file});
  }

 private:
  std::string dir_;
  int count_ = 0;
};

double MeanNs(int runs, const std::function<bool()>& op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) op();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

void BM_QuotaCommit(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  const double baseline = MeanNs(10, [&] { return fixture.Commit(false); });
  bench::MeasureAgainst(state, baseline, [&] { return fixture.Commit(true); });
}
BENCHMARK(BM_QuotaCommit)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GuardedLock(benchmark::State& state) {
  Fixture fixture(1);
  const double baseline = MeanNs(10, [&] { return fixture.LockUnlock(false); });
  bench::MeasureAgainst(state, baseline, [&] { return fixture.LockUnlock(true); });
}
BENCHMARK(BM_GuardedLock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvex
