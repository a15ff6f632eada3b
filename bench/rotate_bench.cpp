// One rotation of a repository of 300 revisions and about 30 MiB of
// content, keeping a gzip dump of every revision, against
// `svnadmin dump -q | gzip` of the same repository in the same run. Each
// iteration rotates a fresh copy (the copy is not timed). The counter
// "x_baseline" is the ratio; it is also printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "internal/svnrotate/rotate.hpp"
#include "internal/svnrotate/svn_testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = torvex::svnrotate::testing;
namespace svnrotate = torvex::svnrotate;
using clock_type = std::chrono::steady_clock;

constexpr int kRevisions = 300;
constexpr std::size_t kBytesPerRevision = 100 * 1024;

double Seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

void BM_RotateWithFullDump(benchmark::State& state) {
  rt::Scratch dir;
  const std::string source = dir / "source";
  if (std::string err = rt::MakeRepo(source, kRevisions, kBytesPerRevision); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  double baseline = 0;
  double rotation = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string repo = dir / ("repos/hot-" + std::to_string(n));
    fs::create_directories(dir / "repos");
    fs::copy(source, repo, fs::copy_options::recursive);
    const std::string gz = dir / ("baseline-" + std::to_string(n) + ".gz");
    state.ResumeTiming();

    auto start = clock_type::now();
    rt::Run dump = rt::Shell("svnadmin dump -q " + repo + " | gzip > " + gz);
    baseline += Seconds(start);
    if (dump.code != 0) {
      state.SkipWithError(("baseline: " + dump.err).c_str());
      return;
    }

    svnrotate::Config cfg;
    cfg.RepoPath = repo;
    cfg.ArchiveDir = dir / ("archive-" + std::to_string(n));
    cfg.DumpDepth = kRevisions;
    std::ostringstream log;
    start = clock_type::now();
    torvex::base::Result<svnrotate::RotateOutcome> done = svnrotate::Rotate(cfg, "bench", log);
    rotation += Seconds(start);
    if (!done || done->action != svnrotate::RotateAction::kRotated) {
      state.SkipWithError(done ? "nothing rotated" : done.error().text().c_str());
      return;
    }
    ++n;
  }
  if (n == 0) return;
  state.counters["baseline_s"] = baseline / n;
  state.counters["rotate_s"] = rotation / n;
  state.counters["x_baseline"] = rotation / baseline;
  std::printf("rotation %.2f s, svnadmin dump -q | gzip %.2f s, ratio %.2f\n", rotation / n,
              baseline / n, rotation / baseline);
}
BENCHMARK(BM_RotateWithFullDump)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
