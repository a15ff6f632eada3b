// One native command through the runner against base::Command running the
// same helper directly. The helper (our stand-in) answers at once, so the
// ratio is the runner's own cost: mutex, process slot, environment,
// receipt, and in the full form also the image pin of a managed helper and
// the pull-pause mailbox with its watcher.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "pkg/client/client.hpp"
#include "pkg/runtime/pull_pause.hpp"

namespace {

using namespace torvex;
namespace fs = std::filesystem;

// Sets the run count of the direct baseline in Mean and the fixed iteration count of both
// benchmarks, so the averages being compared rest on equally many rounds.
constexpr int kRounds = 300;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "native_runner_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Fixture {
  std::string dir;
  std::string plain;    // <dir>/bin/native-svn
  std::string managed;  // <dir>/managed-v1/<64 hex>/native-svn
  ~Fixture() {
    // With an error_code, a directory that cannot be removed is ignored instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    base::Result<std::string> d = base::MakeTempDir("native-runner-bench-");
    if (!d) Die(d.error().text());
    f.dir = *d;
    f.plain = f.dir + "/bin/native-svn";
    f.managed = f.dir + "/managed-v1/" + std::string(64, 'c') + "/native-svn";
    // Both paths receive a copy of the same binary, so plain and managed runs differ in where the
    // helper lies, not in what it is. copy_file does not create parent directories, hence the
    // order.
    for (const std::string& p : {f.plain, f.managed}) {
      fs::create_directories(fs::path(p).parent_path());
      fs::copy_file(TORVEX_NATIVE_STANDIN, p);
    }
    ::setenv("TORVEX_STANDIN_FEATURES", "pull_pause_v1", 1);
    return f;
  }();
  return f;
}

bool Direct() {
  base::Command cmd;
  // This call has to precede CurrentEnvironment(): the first use of fixture() sets
  // TORVEX_STANDIN_FEATURES, and the environment taken below should already hold it.
  cmd.path = fixture().plain;
  cmd.args = {"status"};
  cmd.env = base::CurrentEnvironment();
  cmd.stdout_to = base::Output::Capture(8 << 20);
  cmd.stderr_to = base::Output::Capture(64 << 10);
  cmd.own_process_group = true;
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  return r && !r->error() && !r->stdout_data.empty();
}

bool Runner(const std::string& helper, const std::string& verb, const base::Context& ctx) {
  // Clients are kept per helper path for the life of the process, so construction is paid on the
  // first call for a path and not on every round. operator[] yields a null pointer for a new path,
  // which is the sign to build one.
  static std::map<std::string, std::unique_ptr<client::execClient>> clients;
  auto& c = clients[helper];
  if (!c) {
    client::Options o;
    o.NativeSVNPath = helper;
    c = std::make_unique<client::execClient>(o);
  }
  return c->nativeCommandInput(ctx, "", std::chrono::seconds(30), std::nullopt, {verb}).has_value();
}

template <class Op>
double Mean(Op op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // A failed run may end early and would pull the mean down, so one failure ends the whole
    // program.
    if (!op()) Die("baseline run failed");
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

double Baseline() {
  // Builds the directories and copies the helpers before the clock in Mean starts. The static
  // below then measures once, and both benchmarks share that figure.
  fixture();
  static const double ns = Mean(Direct);
  return ns;
}

void BM_RunnerPlain(benchmark::State& state) {
  const double baseline = Baseline();
  const double per = bench::MeasureAgainst(state, baseline, [] { return Runner(fixture().plain, "status", {}); });
  if (per > 0) {
    std::printf("native command: direct %.3f ms, runner %.3f ms, ratio %.2f\n", baseline / 1e6, per / 1e6,
                per / baseline);
  }
}
BENCHMARK(BM_RunnerPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRounds);

void BM_RunnerPinnedWithMailbox(benchmark::State& state) {
  const double baseline = Baseline();
  // The pause signal is a separate context, while ctx itself derives from Background(). fire() is
  // called only after the measurement, so the signal stays unfired during the timed runs.
  auto [fired, fire] = base::WithCancel(base::Background());
  const base::Context ctx = runtime::WithPullPause(base::Background(), fired);
  const double per =
      bench::MeasureAgainst(state, baseline, [&] { return Runner(fixture().managed, "fetch-file", ctx); });
  fire();
  if (per > 0) {
    std::printf("native pull, managed image and mailbox: direct %.3f ms, runner %.3f ms, ratio %.2f\n",
                baseline / 1e6, per / 1e6, per / baseline);
  }
}
BENCHMARK(BM_RunnerPinnedWithMailbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRounds);

}  // namespace
