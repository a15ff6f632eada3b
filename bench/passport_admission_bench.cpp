// The pre-lock hook process admitting an armed passport acquisition
// (reading and rewriting its record under the acquisition lock) against
// the same hook for an ordinary lock comment. The armed record is written
// afresh before every run, outside the timed part. The counter
// "x_baseline" is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "pkg/passport/metadata.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/passport_executions.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "e0000001-1111-4222-8333-555555555555";
constexpr const char* kClient = "c0000001-1111-4222-8333-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kAcquisition = "a0000001-1111-4222-8333-555555555555";

class Fixture {
 public:
  // The order matters: the repository has to exist before its UUID can be read into the armed
  // record.
  Fixture() {
    dir_ = *base::MakeTempDir("passport-admission-bench-");
    repo_ = dir_ + "/repos/" + kRepo;
    fs::create_directories(dir_ + "/repos");
    base::Command create;
    create.path = "/usr/bin/svnadmin";
    create.args = {"create", repo_};
    (void)create.run(base::Background());
    // HookNs starts the worker through this link, so the process runs under the name of the hook.
    fs::create_symlink(TORVEX_WORKER_PATH, dir_ + "/pre-lock");

    // All three times derive from one reading in whole seconds: issued at 12:00:00 means expiry at
    // 13:00:00 and hard expiry at 14:00:00.
    const base::Time now = base::Clock::SystemNow().truncate_to_seconds();
    passport::Metadata m;
    m.acquisition_id = kAcquisition;
    m.passport_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    m.instance_uid = "1f0e0d0c-0b0a-4908-8706-050403020100";
    m.realm_id = kRealm;
    m.issued_at.utc = now;
    m.expires_at.utc = now.add(std::chrono::hours(1));
    m.hard_expires_at.utc = now.add(std::chrono::hours(2));
    armed_.schema = std::string(repoworker::kPassportExecutionSchema);
    armed_.repo_id = kRepo;
    armed_.repository_uuid = *repoworker::executionRepositoryUUID(repo_);
    armed_.client_id = kClient;
    armed_.realm_id = kRealm;
    armed_.path = "f.txt";
    // The record and the hook's argument share this one string, so the comment presented in HookNs
    // is exactly the armed one. The expiry below likewise repeats the metadata's.
    armed_.comment = passport::CanonicalComment(m);
    armed_.state = "armed";
    armed_.expires_at = m.expires_at.utc;
  }
  ~Fixture() { fs::remove_all(dir_); }

  // Re-arms the record, then times one hook run.
  bool Rearm() {
    return !repoworker::withExecutionLocker(
        repo_, kAcquisition, &repoworker::TryWithFileLock,
        [&](const std::string& path) { return repoworker::atomicJSON(path, armed_); });
  }
  double HookNs(bool acquisition) {
    base::Command hook;
    hook.path = dir_ + "/pre-lock";
    // Subversion's pre-lock arguments in order: repository, path, user, comment and steal flag,
    // here "0" for no stealing. The path has a leading slash, while the record holds "f.txt"
    // without one.
    hook.args = {repo_, "/f.txt", kClient, acquisition ? armed_.comment : "editing", "0"};
    hook.env = {"PATH=/usr/bin:/bin"};
    const auto start = std::chrono::steady_clock::now();
    base::Result<base::CommandResult> r = hook.run(base::Background());
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // A hook that did not run or refused the lock yields -1, which no real duration can be.
    return r && r->state.success() ? ns : -1;
  }

 private:
  std::string dir_;
  std::string repo_;
  repoworker::passportExecution armed_;
};

void BM_PreLockAdmission(benchmark::State& state) {
  Fixture fixture;
  double baseline = 0;
  // Ordinary comments leave the armed record out of play, so these twenty runs need no Rearm().
  // Each adds a twentieth of its time, making baseline a mean.
  for (int i = 0; i < 20; ++i) baseline += fixture.HookNs(false) / 20;
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // Keeps the rewriting of the record out of the reported time. The ratio is unaffected either
    // way, as HookNs reads its own clock.
    state.PauseTiming();
    const bool rearmed = fixture.Rearm();
    state.ResumeTiming();
    const double ns = fixture.HookNs(true);
    if (!rearmed || ns < 0) {
      state.SkipWithError("admission failed");
      return;
    }
    total += ns;
    ++runs;
  }
  if (runs > 0 && baseline > 0) state.counters["x_baseline"] = total / runs / baseline;
}
// The work happens in a child process, whose CPU time is not this process's own, so wall-clock
// time is the measure.
BENCHMARK(BM_PreLockAdmission)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvex
