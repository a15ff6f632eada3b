// One upload reaper pass against what it stands in for: hashing each file
// with sha256sum and committing it with one plain `svnmucc put`. Two cases:
// 200 uploads of 64 KiB into a shelf that holds 2,000 files, and one upload
// of 512 MiB. The scanner is /bin/true, so the pass's own cost is measured:
// the private copy with its digest check, one `svnlook tree` per collision
// test, the commit with its revision properties, the receipts and the intake
// removal. The copy is also timed alone, against the in-place check it
// replaced, and the ratio of the pass with that check instead is printed
// beside the pass's own. The large case needs about 2.5 GiB under TMPDIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "internal/uploadworker/payload_copy.hpp"
#include "internal/uploadworker/reap_testing.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "pkg/avscan/scan.hpp"

namespace {

using namespace torvex;
namespace fs = std::filesystem;

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000077";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000077";
constexpr const char* kShelf = "11111111-2222-4333-8444-0000000000c7";

bool Run(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin"};
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  return r && r->state.success();
}

double Seconds(const std::function<bool()>& op) {
  const auto start = std::chrono::steady_clock::now();
  if (!op()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Bench {
  std::string dir;
  std::shared_ptr<publicshares::channel::Store> store = std::make_shared<publicshares::channel::Store>();
  std::string channel;
  uploadworker::Reaper reaper;
  std::vector<publicshares::intake::Record> records;

  // A shelf holding `files` small files, and a copy of it for the baseline.
  bool Setup(int files) {
    base::Result<std::string> made = base::MakeTempDir("upload-reap-bench-");
    if (!made) return false;
    dir = *made;
    fs::create_directories(dir + "/repos");
    const std::string shelf = dir + "/repos/" + kShelf;
    if (!Run("/usr/bin/svnadmin", {"create", shelf})) return false;
    std::vector<std::string> args = {"--non-interactive", "-m", "seed"};
    for (int i = 0; i < files; ++i) {
      args.insert(args.end(), {"put", "/dev/null", "file://" + shelf + "/old-" + std::to_string(i) + ".txt"});
    }
    if (files > 0 && !Run("/usr/bin/svnmucc", args)) return false;
    if (!Run("/bin/cp", {"-a", shelf, dir + "/baseline-shelf"})) return false;
    store->Root = dir + "/state";
    store->Authority = std::make_shared<uploadworker::testing::EveryRealm>();
    store->TokenKey = std::string(32, 'k');
    base::Result<std::string> created = uploadworker::testing::CreateShelfChannel(
        *store, "0d0d0d0d-0000-4000-8000-000000000077", kRealm, kRepo, kShelf);
    if (!created) return false;
    channel = *created;
    auto scanner = std::make_shared<avscan::Command>();
    scanner->Path = "/bin/true";
    reaper.Intake.Root = dir + "/intake";
    reaper.Channels = store;
    reaper.ReposRoot = dir + "/repos";
    reaper.TrashRoot = dir + "/trash";
    reaper.Scanner = scanner;
    reaper.Publisher.SVNMucc = "/usr/bin/svnmucc";
    reaper.Publisher.SVNLook = "/usr/bin/svnlook";
    return true;
  }
  ~Bench() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // `count` uploads of `size` random bytes, also kept as plain files.
  bool Uploads(int count, std::size_t size) {
    fs::create_directories(dir + "/plain");
    for (int i = 0; i < count; ++i) {
      base::Result<std::string> bytes = base::RandomBytes(size);
      if (!bytes) return false;
      const std::string id = fmt::format("0f0f0f0f-0000-4000-8000-{:012d}", i);
      const std::string name = "new-" + std::to_string(i) + ".bin";
      records.push_back(
          uploadworker::testing::WriteIntake(reaper.Intake.Root, {id, channel, name, "", *bytes}));
      std::ofstream(dir + "/plain/" + name, std::ios::binary) << *bytes;
    }
    return true;
  }

  bool Baseline(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "new-" + std::to_string(i) + ".bin";
      const std::string file = dir + "/plain/" + name;
      if (!Run("/usr/bin/sha256sum", {file})) return false;
      if (!Run("/usr/bin/svnmucc", {"--non-interactive", "-m", "plain", "put", file,
                                    "file://" + dir + "/baseline-shelf/" + name})) {
        return false;
      }
    }
    return true;
  }

  // The pass's first step alone: each payload read into the reaper's own
  // copy, which goes again at once.
  bool Copies() {
    const std::string root = uploadworker::reapWorkRoot(reaper.TrashRoot);
    for (const publicshares::intake::Record& record : records) {
      base::Result<base::Fd> work = uploadworker::openReapWorkRoot(root);
      base::Result<base::Fd> payload = reaper.Intake.OpenPayload(record.UploadID);
      if (!work || !payload) return false;
      if (!uploadworker::PayloadCopy::Take(base::Background(), *std::move(work), payload->get(),
                                           record, repoworker::FilesystemCapacity(root))) {
        return false;
      }
    }
    return true;
  }

  // What that step replaced: each payload verified where the intake holds it.
  bool Verifies() {
    for (const publicshares::intake::Record& record : records) {
      base::Result<base::Fd> payload = reaper.Intake.OpenPayload(record.UploadID);
      if (!payload || uploadworker::verifyPayload(payload->get(), record)) return false;
    }
    return true;
  }

  bool Pass(int count) {
    auto [counts, err] = reaper.Reap(base::Background());
    return !err && counts.Accepted == count;
  }
};

void Report(benchmark::State& state, int count, std::size_t size, int files) {
  for (auto _ : state) {
    Bench b;
    if (!b.Setup(files) || !b.Uploads(count, size)) {
      state.SkipWithError("set-up failed");
      return;
    }
    const double baseline = Seconds([&] { return b.Baseline(count); });
    const double verify = Seconds([&] { return b.Verifies(); });
    const double copy = Seconds([&] { return b.Copies(); });
    const double pass = Seconds([&] { return b.Pass(count); });
    if (baseline <= 0 || verify <= 0 || copy <= 0 || pass <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
    state.counters["pass_s"] = pass;
    state.counters["baseline_s"] = baseline;
    state.counters["x_baseline"] = pass / baseline;
    // The pass as it was when it verified the intake's file in place
    // rather than copying it first.
    state.counters["copy_s"] = copy;
    state.counters["verify_s"] = verify;
    state.counters["x_baseline_in_place"] = (pass - copy + verify) / baseline;
  }
}

void BM_ReapSmallUploadsIntoLargeShelf(benchmark::State& state) {
  Report(state, 200, 64 * 1024, 2000);
}
void BM_ReapOneLargeUpload(benchmark::State& state) { Report(state, 1, 512u << 20, 0); }

BENCHMARK(BM_ReapSmallUploadsIntoLargeShelf)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ReapOneLargeUpload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
