// The authority's tree listing of a source root of 1,000 files in a real
// repository. A cold Tree (one "tree" run and 1,000 "filesize" runs, 8 at a
// time) against the same svnlook runs made one after another by a shell
// loop; and a tree cache hit against the cold walk. The counters
// "cold_x_shell" and "hit_x_cold" are the two ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "public-shares/authority/svnlook_source.hpp"
#include "public-shares/authority/tree_cache.hpp"

namespace {

namespace fs = std::filesystem;
namespace authority = torvex::publicshares::authority;
using clock_type = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kHits = 1000;  // cache hits timed per iteration
// Names the repository's directory under the root; the source is given the root and this id
// separately, while the shell loop gets the joined path.
constexpr const char* kRepo = "5b0e7c1d-2f3a-4b6c-8d9e-0a1b2c3d4e5f";

// Returns the exit code, or -1 when the run gave no result; stderr is printed only for a nonzero
// exit.
int Run(const std::string& path, const std::vector<std::string>& args) {
  torvex::base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C.UTF-8"};
  cmd.stdout_to = torvex::base::Output::Capture(1 << 20);
  cmd.stderr_to = torvex::base::Output::Capture(1 << 20);
  torvex::base::Result<torvex::base::CommandResult> r = cmd.run(torvex::base::Background());
  if (!r) return -1;
  if (r->state.exit_code != 0) std::fprintf(stderr, "%s: %s\n", path.c_str(), r->stderr_data.c_str());
  return r->state.exit_code;
}

double Seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

void BM_AuthorityTree(benchmark::State& state) {
  torvex::base::Result<std::string> dir = torvex::base::MakeTempDir("authority-tree-bench-");
  if (!dir) {
    state.SkipWithError("temp dir");
    return;
  }
  const std::string repos = *dir + "/repos";
  const std::string repo = repos + "/" + kRepo;
  const std::string tree = *dir + "/import";
  const std::string list = *dir + "/paths";
  fs::create_directories(tree + "/share");
  {
    // The inner block closes the path list before the shell loop reads it.
    std::ofstream paths(list);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "file-" + std::to_string(i) + ".txt";
      // File i holds i bytes, from an empty file-0 to 999 bytes in file-999, so each file has a
      // size of its own.
      std::ofstream(tree + "/share/" + name) << std::string(static_cast<std::size_t>(i), 'x');
      paths << "share/" << name << "\n";
    }
  }
  fs::create_directories(repos);
  // The import runs only if the create succeeded, and it makes revision 1, which the shell loop,
  // Tree and the cache key all name.
  if (Run("/usr/bin/svnadmin", {"create", "--", repo}) != 0 ||
      Run("/usr/bin/svn", {"import", "-q", "-m", "1000 files", "--", tree, "file://" + repo}) != 0) {
    state.SkipWithError("repository set-up failed");
    return;
  }
  // The baseline: the same svnlook runs, one after another.
  const std::string loop =
      "/usr/bin/svnlook tree --full-paths -r 1 -- \"$1\" share >/dev/null || exit 1\n"
      "while IFS= read -r p; do\n"
      "  /usr/bin/svnlook filesize -r 1 -- \"$1\" \"$p\" >/dev/null || exit 1\n"
      "done < \"$2\"\n";

  authority::SVNLookSource source;
  source.SVNLook = "/usr/bin/svnlook";
  source.RepositoriesRoot = repos;
  authority::TreeCache cache(256);

  // Sums over the iterations; hit adds up the mean time of one lookup, not of a whole batch.
  double shell = 0, cold = 0, hit = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    // After -c and the script, "sh" fills $0, so the repository becomes $1 and the path list $2.
    if (Run("/bin/sh", {"-c", loop, "sh", repo, list}) != 0) {
      state.SkipWithError("shell loop failed");
      break;
    }
    shell += Seconds(start);

    start = clock_type::now();
    torvex::base::Result<authority::TreeListing> listing =
        source.Tree(torvex::base::Background(), kRepo, "share", 1);
    cold += Seconds(start);
    // A failed listing is caught before its size is looked at, and a short one must not pass for a
    // fast walk.
    if (!listing || listing->Files.size() != kFiles) {
      state.SkipWithError(listing ? "wrong listing size" : listing.error().text().c_str());
      break;
    }
    // Stored between the two timed stretches, so the cost of put lands in neither.
    cache.put(kRepo, "share", 1, listing->Files);

    start = clock_type::now();
    std::size_t found = 0;
    // One lookup is too short to time by itself, so 1000 are timed together. Each result is a
    // vector of its own, so building and freeing it is part of the time.
    for (int i = 0; i < kHits; ++i) {
      std::optional<std::vector<authority::TreeObject>> got = cache.get(kRepo, "share", 1);
      found += got ? got->size() : 0;
    }
    hit += Seconds(start) / kHits;
    // Keeps the compiler from dropping the lookups because their result goes unused.
    benchmark::DoNotOptimize(found);
    ++n;
  }
  // Failures inside the loop break rather than return, so the directory is removed for them too.
  fs::remove_all(*dir);
  // With no completed iteration the averages below would divide by zero.
  if (n == 0) return;
  // Sums serve as well as means here, since the iteration count cancels out: 6 s cold against 12 s
  // in the shell gives 0.5, whatever n is.
  state.counters["cold_x_shell"] = cold / shell;
  state.counters["hit_x_cold"] = hit / cold;
  std::printf(
      "shell loop %.3f s; cold Tree %.3f s (ratio %.3f); cache hit %.1f us (ratio %.6f)\n",
      shell / n, cold / n, cold / shell, hit / n * 1e6, hit / cold);
}
BENCHMARK(BM_AuthorityTree)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
