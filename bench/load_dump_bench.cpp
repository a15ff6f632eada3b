// LOAD_REPOSITORY_DUMP through the built worker against the Subversion
// tools doing the bare load in the same run: `svnadmin create` plus
// `svnadmin load` of the dump, and with the ignore policy
// `svndumpfilter exclude | svnadmin load`. The dump has 500 revisions of
// 10 KiB each; TORVEX_LOAD_BENCH_FULL=1 makes it 2,000 revisions of 100 KiB
// (about 200 MB).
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
  const bool whole = full != nullptr && std::string(full) == "1";
  const int revisions = whole ? 2000 : 500;
  const std::size_t bytes = whole ? 100 * 1024 : 10 * 1024;
  LoadServer server;
  server.Up();
  const std::string dir = server.dir();
  const std::string dump = dir + "/history.dump";
  e2e::WriteText(dump, torvex::svnrotate::testing::DumpText(
                           revisions, bytes, torvex::base::Time::FromUnix(1767225600)),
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
  namespace st = torvex::svnrotate::testing;
  // Each measurement sits next to its baseline, so that a busy machine
  // weighs on both alike.
  auto measure = [&](bool ignore, double& own, double& base_time) -> std::string {
    const std::string target = dir + "/baseline-" + std::to_string(n) + (ignore ? "-f" : "");
    const std::string feed = ignore ? filter + " < " + dump + " 2>/dev/null | " : "";
    auto start = clock_type::now();
    st::Run made = st::Shell("svnadmin create " + target + " && " + feed + "svnadmin load -q " +
                             target + (ignore ? "" : " < " + dump));
    base_time += Seconds(start);
    if (made.code != 0) return "baseline: " + made.err;
    fs::remove_all(target);
    if (!server.Carrier(pristine, dump)) return "carrier commit failed";
    start = clock_type::now();
    const bool loaded = server.Load(
        "77777777-2222-4333-8444-1" + std::to_string(10000000000 + n * 2 + (ignore ? 1 : 0)),
        ignore);
    own += Seconds(start);
    return loaded ? "" : "load through the worker failed";
  };
  for (auto _ : state) {
    std::string err = measure(false, load, baseline);
    if (err.empty()) err = measure(true, filtered, filter_baseline);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    ++n;
  }
  server.Down();
  if (n == 0) return;
  state.counters["x_load"] = load / baseline;
  state.counters["x_filtered"] = filtered / filter_baseline;
  std::printf(
      "%d revisions of %zu bytes: LOAD_REPOSITORY_DUMP %.2f s, svnadmin create + load %.2f s, "
      "ratio %.2f; with ignore policy %.2f s, svndumpfilter | svnadmin load %.2f s, ratio %.2f\n",
      revisions, bytes, load / n, baseline / n, load / baseline, filtered / n,
      filter_baseline / n, filtered / filter_baseline);
}
BENCHMARK(BM_LoadDumpThroughWorker)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
