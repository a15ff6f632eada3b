// LOAD_REPOSITORY_DUMP through the built worker against the Subversion
// tools doing the bare load in the same run: `svnadmin create` plus
// `svnadmin load` of the dump, and with the ignore policy
// `svndumpfilter exclude | svnadmin load`. The dump has 2,000 revisions of
// 10 KiB each; TORVEX_LOAD_BENCH_FULL=1 makes them 100 KiB (about 200 MB).
// The counters "x_load" and "x_filtered" are the ratios; they are also
// printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/svnrotate/svn_testing.hpp"
#include "pkg/repoworker/dump_load.hpp"
#include "pkg/repoworker/dump_testing.hpp"
#include "tests/harness/storage_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2e = torvex::e2e;
namespace rt = torvex::repoworker::testing;
using clock_type = std::chrono::steady_clock;

constexpr int kRevisions = 2000;

double Seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

// The end-to-end fixture outside a test run: a private server with one
// created repository.
class LoadServer : public e2e::StorageE2E {
 public:
  void TestBody() override {}
  void Up() {
    SetUp();
    WriteConfig(dir_ + "/repos");
  }
  void Down() { TearDown(); }
  using StorageE2E::CreateRepository;
  const std::string& dir() const { return dir_; }
  std::string repo() const { return dir_ + "/repos/" + repoID(); }
  // A fresh carrier of `dump` in place of whatever the repository holds.
  bool Carrier(const std::string& pristine, const std::string& dump) {
    fs::remove_all(repo());
    e2e::Tool("cp", {"-a", pristine, repo()});
    return rt::Mucc(repo(), "carrier", {"put", dump, "history.dump"}).empty();
  }
  bool Load(const std::string& op, bool ignore) {
    control_ok_ = Request("LOAD_REPOSITORY_DUMP",
                          "{\"repo_id\":\"" + repoID() + "\"" +
                              (ignore ? ",\"apply_current_ignore_policy\":true" : "") + "}",
                          e2e::kRequest, op)
                      .status == "ok";
    return control_ok_;
  }

 private:
  bool control_ok_ = false;
};

void BM_LoadDumpThroughWorker(benchmark::State& state) {
  const char* full = std::getenv("TORVEX_LOAD_BENCH_FULL");
  const std::size_t bytes = full != nullptr && std::string(full) == "1" ? 100 * 1024 : 10 * 1024;
  LoadServer server;
  server.Up();
  const std::string dir = server.dir();
  const std::string dump = dir + "/history.dump";
  e2e::WriteText(dump, torvex::svnrotate::testing::DumpText(
                           kRevisions, bytes, torvex::base::Time::FromUnix(1767225600)),
                 0600);
  if (!server.CreateRepository("Bench")) {
    state.SkipWithError("repository creation failed");
    server.Down();
    return;
  }
  const std::string pristine = dir + "/pristine";
  e2e::Tool("cp", {"-a", server.repo(), pristine});
  torvex::base::Result<std::vector<std::string>> patterns = torvex::repoworker::ignorePatternArgs();
  std::string filter = "/usr/bin/svndumpfilter exclude --pattern --drop-empty-revs";
  for (const std::string& p : *patterns) filter += " '" + p + "'";

  double load = 0, baseline = 0, filtered = 0, filter_baseline = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string plain = dir + "/plain-" + std::to_string(n);
    const std::string piped = dir + "/piped-" + std::to_string(n);
    state.ResumeTiming();

    auto start = clock_type::now();
    torvex::svnrotate::testing::Run made = torvex::svnrotate::testing::Shell(
        "svnadmin create " + plain + " && svnadmin load -q " + plain + " < " + dump);
    baseline += Seconds(start);
    start = clock_type::now();
    torvex::svnrotate::testing::Run piped_run = torvex::svnrotate::testing::Shell(
        "svnadmin create " + piped + " && " + filter + " < " + dump +
        " 2>/dev/null | svnadmin load -q " + piped);
    filter_baseline += Seconds(start);
    if (made.code != 0 || piped_run.code != 0) {
      state.SkipWithError(("baseline: " + made.err + piped_run.err).c_str());
      break;
    }

    state.PauseTiming();
    const bool carried = server.Carrier(pristine, dump);
    state.ResumeTiming();
    start = clock_type::now();
    const bool loaded = carried && server.Load("77777777-2222-4333-8444-1" + std::to_string(10000000000 + n * 2), false);
    load += Seconds(start);
    state.PauseTiming();
    const bool carried_again = server.Carrier(pristine, dump);
    state.ResumeTiming();
    start = clock_type::now();
    const bool loaded_filtered =
        carried_again && server.Load("77777777-2222-4333-8444-1" + std::to_string(10000000001 + n * 2), true);
    filtered += Seconds(start);
    if (!loaded || !loaded_filtered) {
      state.SkipWithError("load through the worker failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(plain);
    fs::remove_all(piped);
    state.ResumeTiming();
    ++n;
  }
  server.Down();
  if (n == 0) return;
  state.counters["x_load"] = load / baseline;
  state.counters["x_filtered"] = filtered / filter_baseline;
  std::printf(
      "%d revisions of %zu bytes: LOAD_REPOSITORY_DUMP %.2f s, svnadmin create + load %.2f s, "
      "ratio %.2f; with ignore policy %.2f s, svndumpfilter | svnadmin load %.2f s, ratio %.2f\n",
      kRevisions, bytes, load / n, baseline / n, load / baseline, filtered / n,
      filter_baseline / n, filtered / filter_baseline);
}
BENCHMARK(BM_LoadDumpThroughWorker)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
