// The repository ownership walk over about 100k entries, against
// `find -P <root> -printf '%U\n'` (all owners right: the read-only pass) and
// `chown -hR` (1% wrong: the correcting pass) of the same tree. Counters
// ratio_vs_find and ratio_vs_chown are the walk's time over the baseline's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/command.hpp"
#include "base/files.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace {

namespace si = torvex::serverinstall;
// Times the runner's ownership walk over a tree in /dev/shm, against find when every owner is
// right and against chown when some are wrong. Both benchmarks share one tree, built on first use
// and owned by kOwner. The second one ends each iteration with a chown of the whole tree, so it
// leaves the owners as it found them. Giving files to other users needs root.
constexpr uid_t kOwner = 41234;
// 100 times 1,000 files, plus 100 directories and the root, makes 100,101 entries.
constexpr int kDirs = 100, kFiles = 1000;

struct Tree {
  std::string root;
  Tree() {
    root = *torvex::base::MakeTempDir("repo-owner-bench-", "/dev/shm") + "/repos";
    std::filesystem::create_directory(root);
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = root + "/d" + std::to_string(d);
      std::filesystem::create_directory(dir);
      for (int f = 0; f < kFiles; ++f) std::ofstream(dir + "/f" + std::to_string(f));
    }
    Own(kOwner);
  }
  // root is the repos directory inside the temporary one, so its parent is removed to leave
  // nothing behind.
  ~Tree() { std::filesystem::remove_all(std::filesystem::path(root).parent_path()); }
  void Own(uid_t uid) const { Run("/bin/chown", {"-hR", std::to_string(uid) + ":" + std::to_string(uid), "--", root}); }
  void Spoil() const {  // every 100th file
    for (int d = 0; d < kDirs; ++d) {
      // f takes 0, 100, up to 900: ten files per directory, 1,000 in all, which is 1% of the
      // files.
      for (int f = 0; f < kFiles; f += 100) {
        ::lchown((root + "/d" + std::to_string(d) + "/f" + std::to_string(f)).c_str(), 0, 0);
      }
    }
  }
  static double Run(const std::string& path, std::vector<std::string> args) {
    torvex::base::Command cmd;
    cmd.path = path;
    cmd.args = std::move(args);
    cmd.stdout_to = torvex::base::Output::Discard();
    const auto start = std::chrono::steady_clock::now();
    (void)cmd.run(torvex::base::Background());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double Walk() const {
    std::ostringstream out;
    std::istringstream in;
    // The runner is built before the clock starts, so only the walk is timed. It gets an in-memory
    // output and an empty input, so it touches no terminal.
    si::updater::Runner r =
        si::updater::NewRunner(std::make_shared<si::config::Config>(), nullptr, nullptr, out, in);
    const auto start = std::chrono::steady_clock::now();
    (void)r.correctRepositoryOwnership(root, false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

const Tree& Shared() {
  static Tree tree;
  return tree;
}

void BM_AllRightVsFind(benchmark::State& state) {
  const Tree& t = Shared();
  double walk = 0, find = 0;
  for (auto _ : state) {
    walk += t.Walk();
    find += Tree::Run("/usr/bin/find", {"-P", t.root, "-printf", "%U\n"});
  }
  state.counters["ratio_vs_find"] = walk / find;
}
BENCHMARK(BM_AllRightVsFind)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OnePercentWrongVsChown(benchmark::State& state) {
  const Tree& t = Shared();
  double walk = 0, chown = 0;
  for (auto _ : state) {
    t.Spoil();
    walk += t.Walk();
    // Spoiled a second time so that chown starts from the same wrong owners as the walk did,
    // whatever the walk changed. Neither spoiling is timed.
    t.Spoil();
    chown += Tree::Run("/bin/chown", {"-hR", std::to_string(kOwner) + ":" + std::to_string(kOwner), "--", t.root});
  }
  state.counters["ratio_vs_chown"] = walk / chown;
}
BENCHMARK(BM_OnePercentWrongVsChown)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
