// Large-file transfer through the built worker, one process per window as
// the session child runs it, against `cat` moving the same bytes through a
// pipe from file to file on the same file system. Prints the throughput
// ratios (cat time / worker time; the goal is at least 0.8) and the commit
// and first download window times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/vadir_client.hpp"

namespace torvex::bench {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRepo = "bbbbbbbb-bbbb-4ccc-8ddd-000000000001";
constexpr const char* kGen = "11111111-2222-4333-8444-000000000001";
constexpr std::int64_t kWindow = 128LL << 20;
constexpr int kWindows = 4;
// Four windows of 128 MiB make 536870912 bytes, or 512 MiB. The printed report spells out both
// sizes as fixed text, so it has to be edited along with these constants.
constexpr std::int64_t kSize = kWindow * kWindows;

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// `cat` reading a pipe that this process fills from `from` and writing `to`:
// the same pipe and the same file writes as an upload window.
double catPipe(const std::string& from, std::int64_t offset, std::int64_t length,
               const std::string& to) {
  e2e::VadirPayload payload{from, offset, length, ""};
  base::Result<base::Pipe> pipe = base::MakePipe();
  // Successive windows reuse one output path, and O_TRUNC makes each of them start from an empty
  // file.
  base::Result<base::Fd> out = base::OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::Command cmd;
  cmd.path = "/bin/cat";
  cmd.stdin_from = base::Input::FromFd(pipe->read.get());
  cmd.stdout_to = base::Output::ToFd(out->get());
  // The clock starts before the process does, so cat pays for its start just as each worker
  // request does.
  const auto start = clock_type::now();
  // The child holds its own read end once started. This process then closes its copy, so a cat
  // that exits early breaks the pipe instead of leaving the writer blocked on a full one.
  base::Result<base::Process> proc = cmd.start(base::Background());
  (void)pipe->read.close();
  base::Result<base::Fd> in = base::OpenFile(from, O_RDONLY);
  std::vector<char> chunk(1 << 20);
  for (std::int64_t sent = 0; sent < length;) {
    // The minimum stops the reads at the window's end even though the file goes on: a 128 MiB
    // window takes 128 full chunks of 1 MiB if no read comes up short.
    ssize_t n = ::pread(in->get(), chunk.data(),
                        std::min<std::int64_t>(length - sent, chunk.size()), offset + sent);
    // WriteAll's result tests true on failure, so end of file, a read error and a failed write all
    // leave the loop.
    if (n <= 0 || base::WriteAll(pipe->write.get(), std::string_view(chunk.data(), n))) break;
    sent += n;
  }
  (void)pipe->write.close();
  (void)proc->wait();
  (void)::fsync(out->get());
  // Closing the write end is what gives cat its end of file, so it has to come before the wait.
  // The fsync falls inside the measured time, which therefore includes getting the data to disk.
  return seconds(start, clock_type::now());
}

// `cat` of a file into a pipe that this process drains into `to`: the same
// path as a cached download window.
double catOut(const std::string& from, const std::string& to) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  base::Command cmd;
  cmd.path = "/bin/cat";
  cmd.args = {from};
  cmd.stdout_to = base::Output::ToFd(pipe->write.get());
  const auto start = clock_type::now();
  // The parent's write end is closed right after the start. While it stayed open, the read loop
  // below would never see end of file, even after cat had exited.
  base::Result<base::Process> proc = cmd.start(base::Background());
  (void)pipe->write.close();
  base::Result<base::Fd> out = base::OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t n = ::read(pipe->read.get(), chunk.data(), chunk.size());
    if (n <= 0) break;
    (void)base::WriteAll(out->get(), std::string_view(chunk.data(), n));
  }
  (void)proc->wait();
  return seconds(start, clock_type::now());
}

void BM_VadirTransfer(benchmark::State& state) {
  for (auto _ : state) {
    // The repositories, the source file and the outputs of both sides all lie under this one
    // directory, which keeps the comparison on a single file system.
    const std::string dir = *base::MakeTempDir("vadir-bench-", "/var/tmp");
    for (const char* d : {"etc", "secrets", "act", "repos", "results"}) {
      fs::create_directories(dir + "/" + d);
    }
    e2e::WriteText(dir + "/secrets/otp-pepper", "cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=\n",
                   0600);
    const std::string wc = dir + "/act/service-wc";
    e2e::Tool("svnadmin", {"create", dir + "/svc-repo"});
    e2e::Tool("svn", {"checkout", "-q", "file://" + dir + "/svc-repo", wc});
    repoworker::testing::AuthorityRecords records(wc);
    clientview::Repository entry;
    entry.repo_id = kRepo;
    entry.display_name = "bench";
    entry.url = repoworker::testing::RepoURL(kRepo);
    entry.access = "rw";
    entry.state = "active";
    // The view gives the client "rw" access to the repository, and the next record ties that
    // repository to the same realm. The repository itself is created under its id in the directory
    // named in the server configuration.
    records.WriteView(kClient, kRealm, "normal", {entry});
    records.Repository(kRepo, kRealm);
    e2e::Tool("svnadmin", {"create", dir + "/repos/" + kRepo});
    e2e::WriteText(dir + "/etc/server.json",
                   e2e::WorkerE2E::ServerConfigText(dir, wc, dir + "/repos", {}));
    e2e::VadirClient client(TORVEX_WORKER_PATH, dir + "/etc/server.json", kClient);

    // The file: every word its offset.
    const std::string file = dir + "/big.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<std::uint64_t> words(1 << 17);
      for (std::int64_t at = 0; at < kSize; at += static_cast<std::int64_t>(words.size() * 8)) {
        // Each chunk is 131072 words of 8 bytes, or 1 MiB, and the second one begins with the
        // value 1048576. No two words in the file are equal, so data written at the wrong offset
        // would change the digest.
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = at + i * 8;
        out.write(reinterpret_cast<const char*>(words.data()), words.size() * 8);
      }
    }
    std::string sha;
    {
      std::ifstream in(file, std::ios::binary);
      base::Sha256Hasher h;
      std::vector<char> buf(1 << 20);
      // A short final read sets the stream's fail state but still delivers bytes, which the gcount
      // test picks up. The loop ends when a read brings nothing.
      while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
        h.update(std::string_view(buf.data(), in.gcount()));
      }
      sha = base::HexEncode(base::AsBytes(h.finish()));
    }
    // Upload, status, commit and download requests all carry this one identity, with the size and
    // digest of the whole file rather than of a window.
    const std::string identity = e2e::IdentityJSON(kRepo, "bench/big.bin", kGen, kSize, sha);

    // Upload: the windows before the last (the last one also digests).
    double cat_up = 0, vadir_up = 0, last_window = 0;
    for (int w = 0; w < kWindows; ++w) {
      const std::int64_t at = w * kWindow;
      // The last window has no cat counterpart, so cat_up and vadir_up each cover three windows
      // and can be divided directly.
      if (w < kWindows - 1) cat_up += catPipe(file, at, kWindow, dir + "/cat.out");
      e2e::VadirSend send;
      send.header = e2e::VadirRequest("PUT_WINDOW", identity,
                                      ",\"offset\":" + std::to_string(at) +
                                          ",\"payload_size\":" + std::to_string(kWindow));
      send.payload = {file, at, kWindow, ""};
      const auto start = clock_type::now();
      e2e::VadirRun run = client.Send(send);
      const double t = seconds(start, clock_type::now());
      if (run.exit != 0 || run.frames.empty() || run.frames.back().status != "ok") {
        state.SkipWithError("upload window failed");
        return;
      }
      (w < kWindows - 1 ? vadir_up : last_window) += t;
    }
    // The fixed cost of one request: a status query.
    e2e::VadirSend status;
    status.header = e2e::VadirRequest("PUT_STATUS", identity);
    auto status_start = clock_type::now();
    (void)client.Send(status);
    // This time is later subtracted once per window as the fixed cost of a request.
    const double status_time = seconds(status_start, clock_type::now());
    e2e::VadirSend commit;
    commit.header = e2e::VadirRequest("PUT_COMMIT", identity);
    auto start = clock_type::now();
    e2e::VadirRun committed = client.Send(commit);
    const double commit_time = seconds(start, clock_type::now());
    if (committed.frames.empty() || committed.frames.back().result("state") != "published") {
      state.SkipWithError("commit failed");
      return;
    }

    // Download: the first window materialises the cache; later ones are cached.
    auto window = [&](std::int64_t at, const std::string& to) {
      e2e::VadirSend send;
      // A new repository stands at revision 0, so the commit above produced the revision 1 asked
      // for here.
      send.header = e2e::VadirRequest(
          "GET_WINDOW", identity,
          ",\"revision\":1,\"transfer_id\":\"22222222-2222-4333-8444-555555555555\","
          "\"confirmation_token\":\"33333333-2222-4333-8444-555555555555\",\"offset\":" +
              std::to_string(at) + ",\"payload_size\":" + std::to_string(kWindow));
      send.window_file = to;
      return client.Send(send);
    };
    start = clock_type::now();
    // This window is timed apart from vadir_down. The loop below fetches offset 0 again, so its
    // total covers four windows that all come after the cache was filled.
    e2e::VadirRun first = window(0, dir + "/copy.bin");
    const double first_window = seconds(start, clock_type::now());
    if (first.payload_received != kWindow) {
      state.SkipWithError("first download window failed");
      return;
    }
    double vadir_down = 0;
    for (int w = 0; w < kWindows; ++w) {
      // The old copy is removed before the clock starts, so each window writes a new file and the
      // removal is not counted.
      fs::remove(dir + "/copy.bin");
      start = clock_type::now();
      e2e::VadirRun run = window(w * kWindow, dir + "/copy.bin");
      vadir_down += seconds(start, clock_type::now());
      if (run.payload_received != kWindow) {
        state.SkipWithError("download window failed");
        return;
      }
    }
    // One cat process moves all 512 MiB here, while the worker total includes four process starts.
    // The per-byte ratio below evens that out.
    const double cat_down = catOut(file, dir + "/cat.out");

    // Cat's time is on top, so a higher ratio means a faster worker: 1.5 s against 2.0 s gives
    // 0.75, short of the 0.8 goal.
    state.counters["upload_ratio"] = cat_up / vadir_up;
    state.counters["download_ratio"] = cat_down / vadir_down;
    state.counters["commit_s"] = commit_time;
    state.counters["first_window_s"] = first_window;
    state.counters["request_s"] = status_time;
    // The same ratios with the fixed cost of one request (process start,
    // configuration, storage gate) taken off each window.
    const double up_bytes = cat_up / std::max(1e-9, vadir_up - (kWindows - 1) * status_time);
    // With 2.0 s for four windows and 0.05 s per request, 1.8 s remains, and a cat time of 1.5 s
    // gives 0.83 instead of 0.75. The floor of 1e-9 keeps the divisor positive when the fixed cost
    // measures larger than the windows.
    const double down_bytes = cat_down / std::max(1e-9, vadir_down - kWindows * status_time);
    state.counters["upload_ratio_per_byte"] = up_bytes;
    state.counters["download_ratio_per_byte"] = down_bytes;
    std::printf(
        "vadir upload windows: %.3f s for %d x 128 MiB, cat through a pipe %.3f s: ratio %.2f\n"
        "vadir cached download windows: %.3f s for %d x 128 MiB, cat through a pipe %.3f s: "
        "ratio %.2f\n"
        "last upload window (copy and digest of 512 MiB): %.3f s; commit: %.3f s; first "
        "download window (svnlook cat, digest and 128 MiB out): %.3f s; one status request: %.3f s\n",
        vadir_up, kWindows - 1, cat_up, cat_up / vadir_up, vadir_down, kWindows, cat_down,
        cat_down / vadir_down, last_window, commit_time, first_window, status_time);
    std::printf("without the fixed request cost: upload ratio %.2f, download ratio %.2f\n",
                up_bytes, down_bytes);
    fs::remove_all(dir);
  }
}
// The loop body repeats the whole set-up, so the time the library reports includes it. The results
// to read are the counters and the printed lines.
BENCHMARK(BM_VadirTransfer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvex::bench
