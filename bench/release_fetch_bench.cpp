// Fetching a 64 MiB release payload with the installer's svn cat against
// the plain `svn cat` of the same URL into /dev/null, both from a loopback
// svnserve. The installer keeps the whole file in memory; the ratio tells
// what that and the capture cost over svn's own work.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "internal/serverinstall/svnfetch/svn.hpp"
#include "tests/harness/release_repository.hpp"

namespace {

using namespace torvex;

// Times fetching one committed payload through the installer's client against the svn program run
// directly, both from the same svnserve. The fixture is built in steps that each need the one
// before: temporary tree, repository, commit, daemon, URL. A failure there or in the baseline ends
// the process through Die, while a failed installer fetch is reported as a benchmark error.
constexpr std::size_t kPayloadBytes = std::size_t{64} << 20;
constexpr int kRounds = 3;

struct Fixture {
  // Members are destroyed in reverse order, so the daemon goes before the repository it serves,
  // and the repository before the tree that holds it.
  std::unique_ptr<e2e::TempTree> tree;
  std::unique_ptr<e2e::ReleaseRepository> repo;
  std::unique_ptr<e2e::Daemon> svnserve;
  std::string url;
};

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "release_fetch_bench: %s\n", err.text().c_str());
  std::exit(1);
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    auto tree = e2e::TempTree::Make("release-fetch-bench-");
    if (!tree) Die(tree.error());
    f.tree = std::move(*tree);
    auto repo = e2e::ReleaseRepository::Create(f.tree->path());
    if (!repo) Die(repo.error());
    f.repo = std::move(*repo);
    std::string payload(kPayloadBytes, '\0');
    // Keeps the low byte of the product shifted right by 13, so the payload is not one repeated
    // byte: i = 0 gives 0, i = 1 gives 324027, whose low byte is 187.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    if (base::Error err = f.repo->Commit({{"payload/torvex-worker", payload}})) Die(err);
    auto daemon = e2e::StartSvnserve(f.repo->root());
    if (!daemon) Die(daemon.error());
    f.svnserve = std::move(*daemon);
    f.url = "svn://127.0.0.1:" + std::to_string(f.svnserve->port()) + "/release";
    return f;
  }();
  return f;
}

bool PlainSvnCat() {
  static base::Fd devnull = [] {
    auto fd = base::OpenFile("/dev/null", O_WRONLY);
    if (!fd) Die(fd.error());
    return std::move(*fd);
  }();
  base::Command cmd;
  cmd.path = "/usr/bin/svn";
  // The trailing @ is an empty peg revision, so svn would not take an earlier @ in the URL for
  // one.
  cmd.args = {"cat", "--non-interactive", "--no-auth-cache", fixture().url + "/payload/torvex-worker@"};
  cmd.env = base::CurrentEnvironment();
  cmd.stdout_to = base::Output::ToFd(devnull.get());
  auto r = cmd.run(base::Background());
  // The result must exist, meaning svn ran, and its exit state must be a success.
  return r && r->state.success();
}

bool InstallerCat() {
  serverinstall::svnfetch::SVN svn;
  svn.Program = "/usr/bin/svn";
  svn.RepoURL = fixture().url;
  auto got = svn.Cat(base::Background(), "payload/torvex-worker");
  // Comparing the size keeps a truncated fetch from counting as a fast one.
  return got && got->size() == kPayloadBytes;
}

// Mean nanoseconds of `rounds` calls; fetches are too slow for TimeNs.
template <class Op>
double Mean(Op op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!op()) Die(base::Error::New("baseline fetch failed"));
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_Cat64MiB(benchmark::State& state) {
  // Builds the fixture before the baseline's clock starts; otherwise the first plain fetch would
  // include the commit and the daemon's start.
  fixture();
  static const double baseline_ns = Mean(PlainSvnCat);
  const double per = bench::MeasureAgainst(state, baseline_ns, InstallerCat);
  if (per > 0) {
    std::printf("release fetch of 64 MiB: svn cat to /dev/null %.1f ms, installer Cat %.1f ms, ratio %.2f\n",
                baseline_ns / 1e6, per / 1e6, per / baseline_ns);
  }
}
// Real time is used because much of the work happens in other processes, which this process's CPU
// time would miss.
BENCHMARK(BM_Cat64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRounds);

}  // namespace
