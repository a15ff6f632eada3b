// The mobile program's transfers against the Subversion tools moving the
// same bytes: READ_OBJECT of a 1 GiB file against `svnlook cat` of it,
// UPLOAD_OBJECT of 512 MiB against `svnmucc put -` of the same bytes, and
// UPLOAD_TREE of 2,000 small files against `svn import` of the unpacked
// tree. The entry runs in process with a configuration of its own; both
// sides write into, or read from, a pipe drained by this process. Prints
// "x_baseline" (mobile time / tool time) and, for the download, the time to
// the first payload byte.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "internal/mobileworker/zip_testing.hpp"
#include "internal/servertool/mobile_entry.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/serverconfig/testing.hpp"

namespace torvex::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRealm[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr char kClient[] = "1d2e3f40-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kRepo[] = "a0000000-0000-4000-8000-00000000000a";
// 1 << 30 is 1,073,741,824 bytes.
constexpr std::int64_t kDownloadBytes = 1LL << 30;
constexpr std::int64_t kUploadBytes = 512LL << 20;
constexpr int kTreeFiles = 2000;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "/a" to "/x/a" ends after one pass. `from` must not be empty, since an empty
// string is found at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Writes `size` bytes whose 8-byte words hold their offsets.
void WriteOffsets(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  // 131,072 words of 8 bytes make a block of 1 MiB.
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::int64_t at = 0; at < size;) {
    // The last block may be shorter: for 1,048,580 bytes the second pass writes 4.
    const std::int64_t n = std::min<std::int64_t>(size - at, chunk.size() * 8);
    // Words go on counting across blocks: the second block starts with 1048576, then 1048584. No
    // word repeats within a file, unlike in a file of zeros.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint64_t>(at) + i * 8;
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    at += n;
  }
}

// Hashes in blocks of 1 MiB, so that a 1 GiB file is not held in memory. The result is in hex, the
// form the request's "sha256" field is given.
std::string HashFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  base::Sha256Hasher h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n <= 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return base::HexEncode(base::AsBytes(h.finish()));
}

std::string Frame(const std::string& op, const std::string& payload) {
  // The counter is shared by all benchmarks in the process, so no two requests carry the same id.
  // Padded to 12 digits it fills the last group of the UUID: the first id ends in 000000000001.
  static int n = 0;
  char id[40];
  std::snprintf(id, sizeof id, "0b9c7a1e-2d3f-4a5b-9c8d-%012d", ++n);
  // `payload` is put in unquoted and must already be valid JSON.
  const std::string header = R"({"schema":"torvex.mobile/v1","request_id":")" + std::string(id) +
                             R"(","operation":")" + op + R"(","payload":)" + payload + "}";
  // The length covers the header only. Upload bytes are appended behind it by the caller.
  return "TORVEX-MOBILE/1\n" + std::to_string(header.size()) + "\n" + header;
}

// Drains a pipe on a thread: bytes seen and when the first payload byte
// (after `skip` bytes) came.
struct Drain {
  // The reading thread starts in the constructor body, when all the members exist. finish() has to
  // run before a Drain goes out of scope, because destroying a thread that was not joined ends the
  // program.
  base::Pipe pipe;
  std::int64_t skip = 0;
  std::atomic<std::int64_t> bytes{0};
  // `first` and `head` are plain fields written by the thread, so they may be read only after
  // finish() has joined it.
  Clock::time_point first{};
  std::string head;  // the first bytes, where the response header is
  std::thread thread;
  explicit Drain(std::int64_t skip_bytes) : pipe(*base::MakePipe()), skip(skip_bytes) {
    thread = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::read(pipe.read.get(), buf.data(), buf.size());
        if (n <= 0) break;
        // True once, for the read that crosses `skip`. With 512 to skip, reads of 300 and 400
        // bytes set the time on the second one (300 <= 512 and 700 > 512). With 0 to skip, the
        // first read sets it.
        if (bytes <= skip && bytes + n > skip) first = Clock::now();
        if (head.size() < 4096) head.append(buf.data(), std::min<std::size_t>(n, 4096 - head.size()));
        bytes += n;
      }
    });
  }
  // Closing the write end gives the thread its end of file; without that the join would not
  // return. The writer must be done by then.
  void finish() {
    (void)pipe.write.close();
    thread.join();
  }
  [[nodiscard]] bool ok() const {
    // The status is searched for only in the first 4096 bytes, which is why the response header
    // has to lie there.
    const bool good = head.find(R"("status":"ok")") != std::string::npos;
    if (!good) std::fprintf(stderr, "answer: %s\n", head.substr(0, 600).c_str());
    return good;
  }
};

// One setup serves all the benchmarks. It is built at the first Get() and its directory is removed
// when the program exits normally.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  std::string dir;
  std::string repo;
  std::string big_sha;
  std::string upload_file;
  std::string upload_sha;

  // One run of the entry with `input_path` as standard input, `out` as its
  // standard output.
  int Entry(const std::string& input_path, int out) {
    // Opened anew on each call, so reading starts at the beginning of the frame.
    base::Result<base::Fd> in = base::OpenFile(input_path, O_RDONLY);
    std::ostringstream err;
    // The entry runs on the calling thread. A pipe holds little, so something else must be
    // draining `out`, or a large download would block here.
    const int status = servertool::runMobileEntry(
        dir + "/server.json", dir + "/ledger", {"op-1", kClient},
        [](const std::string& name) {
          // The entry asks for its environment through this function, which answers for two names
          // and gives an empty string for the rest.
          if (name == "SSH_ORIGINAL_COMMAND") return std::string("torvex-mobile-v1");
          if (name == "PATH") return std::string("/usr/bin:/bin");
          return std::string();
        },
        [](const std::string&, const std::string&, const std::string&) {
          // Stands in for exec and always refuses, so this process is not replaced.
          return base::Error::New("no exec");
        },
        in->get(), out, err);
    if (status != 0) std::fprintf(stderr, "entry: %d %s\n", status, err.str().c_str());
    return status;
  }
  // A descriptor of -1 leaves that stream at the command's default. Error output is kept, up to 64
  // KiB, and printed if the tool fails.
  static bool Tool(const std::string& tool, std::vector<std::string> args, int in = -1,
                   int out = -1) {
    base::Command cmd;
    cmd.path = "/usr/bin/" + tool;
    cmd.args = std::move(args);
    // With a HOME that does not exist, the Subversion settings of the user running the benchmark
    // stay out of the measurement.
    cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=/nonexistent"};
    if (in >= 0) cmd.stdin_from = base::Input::FromFd(in);
    if (out >= 0) cmd.stdout_to = base::Output::ToFd(out);
    cmd.stderr_to = base::Output::Capture(1 << 16);
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    if (!r || !r->state.success()) {
      std::fprintf(stderr, "%s: %s\n", tool.c_str(), r ? r->stderr_data.c_str() : "not started");
      return false;
    }
    return true;
  }

 private:
  Fixture() {
    // TORVEX_BENCH_DIR chooses the file system that is measured. It needs room for the 1 GiB file
    // and its copy in the repository at the same time, as the source is deleted only after the
    // commit.
    const char* base_dir = std::getenv("TORVEX_BENCH_DIR");
    base::Result<std::string> made =
        base::MakeTempDir("mobile-transfer-bench-", base_dir != nullptr ? base_dir : "/var/tmp");
    dir = *made;
    std::string config = serverconfig::testing::MinimalServerJSON();
    // Moves the absolute paths of the sample configuration below the private directory.
    // "/srv/torvex/repos" becomes `dir` + "/repos", which must agree with `repo` below.
    for (const auto& [from, to] : {std::pair{"/var/torvex-activation", "/act"},
                                   std::pair{"/srv/torvex/repos", "/repos"},
                                   std::pair{"/var/torvex-results", "/results"},
                                   std::pair{"/var/torvex-onboarding", "/onboarding"},
                                   std::pair{"/var/torvex-mobile/tmp", "/tmp"}}) {
      config = ReplaceAll(config, from, dir + to);
    }
    serverconfig::testing::WriteFile(dir + "/server.json", config);
    for (const char* d : {"act", "repos", "results", "tmp", "work"}) fs::create_directories(dir + "/" + d);
    fs::permissions(dir + "/tmp", fs::perms::owner_all);
    repo = dir + "/repos/" + kRepo;
    Tool("svnadmin", {"create", repo});
    // Both upload benchmarks name this directory as a parent, and svnmucc put does not create a
    // missing one.
    Tool("svn", {"mkdir", "-q", "-m", "uploads", "file://" + repo + "/mobile-uploads"});
    const std::string big = dir + "/work/big.bin";
    WriteOffsets(big, kDownloadBytes);
    big_sha = HashFile(big);
    base::Result<base::Fd> big_in = base::OpenFile(big, O_RDONLY);
    // "put -" reads the content from standard input, here a descriptor opened after the hashing
    // and so still at offset 0.
    Tool("svnmucc", {"-m", "big", "--", "put", "-", "file://" + repo + "/big.bin"}, big_in->get());
    fs::remove(big);
    upload_file = dir + "/work/upload.bin";
    WriteOffsets(upload_file, kUploadBytes);
    upload_sha = HashFile(upload_file);
    // Registers the repository as active and gives kClient, the client that Entry names, a view
    // with "rw" access to it.
    repoworker::testing::AuthorityRecords records(dir + "/act/service-wc");
    records.Repository(kRepo, kRealm, "active");
    clientview::Repository r;
    r.repo_id = kRepo;
    r.display_name = "Photos";
    r.url = repoworker::testing::RepoURL(kRepo);
    r.access = "rw";
    r.state = "active";
    records.WriteView(kClient, kRealm, "normal", {r}, 4);
  }
  ~Fixture() {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor.
    fs::remove_all(dir, ec);
  }
};

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_ReadObject1GiB(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const std::string frame = f.dir + "/work/read.frame";
  WriteFile(frame, Frame("READ_OBJECT", std::string(R"({"repo_id":")") + kRepo +
                                            R"(","path":"big.bin"})"));
  for (auto _ : state) {
    // The response header is a few hundred bytes; the first payload byte
    // is the first byte past it.
    Drain mobile(512);
    // Taken after the drain thread has started and, at the other end, after finish(), so the time
    // covers the last byte read but not the setup.
    const auto m0 = Clock::now();
    const int status = f.Entry(frame, mobile.pipe.write.get());
    mobile.finish();
    const auto m1 = Clock::now();
    // The answer holds a header as well as the file, so its exact length is not fixed here and
    // only a lower bound is checked. svnlook writes the bare file, so its count below must match
    // exactly.
    if (status != 0 || !mobile.ok() || mobile.bytes < kDownloadBytes) {
      state.SkipWithError("download failed");
      return;
    }
    // Without a header to skip, the first byte counts as payload.
    Drain tool(0);
    const auto t0 = Clock::now();
    const bool ok = Fixture::Tool("svnlook", {"cat", f.repo, "big.bin"}, -1, tool.pipe.write.get());
    tool.finish();
    const auto t1 = Clock::now();
    if (!ok || tool.bytes != kDownloadBytes) {
      state.SkipWithError("svnlook cat failed");
      return;
    }
    state.counters["x_baseline"] = Seconds(m0, m1) / Seconds(t0, t1);
    state.counters["first_byte_ms"] = Seconds(m0, mobile.first) * 1000;
    state.counters["baseline_first_byte_ms"] = Seconds(t0, tool.first) * 1000;
    state.counters["mobile_s"] = Seconds(m0, m1);
    state.counters["svnlook_s"] = Seconds(t0, t1);
  }
}
BENCHMARK(BM_ReadObject1GiB)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UploadObject512MiB(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  int round = 0;
  for (auto _ : state) {
    ++round;
    // A new name for each round, so that every upload adds a file. The baseline puts its own
    // beside it, as "mucc-up1.bin" in the first round.
    const std::string name = "up" + std::to_string(round) + ".bin";
    const std::string input = f.dir + "/work/upload.frame";
    {
      // The inner block closes both streams, so that the frame is fully written before Entry opens
      // it.
      std::ofstream out(input, std::ios::binary);
      out << Frame("UPLOAD_OBJECT", std::string(R"({"repo_id":")") + kRepo +
                                        R"(","parent_path":"mobile-uploads","filename":")" + name +
                                        R"(","size":)" + std::to_string(kUploadBytes) +
                                        R"(,"sha256":")" + f.upload_sha + R"("})");
      std::ifstream in(f.upload_file, std::ios::binary);
      // Copies from stream to stream, without holding the 512 MiB in a string. The bytes follow
      // the header directly and must match the size and hash it declares.
      out << in.rdbuf();
    }
    Drain answer(0);
    const auto m0 = Clock::now();
    const int status = f.Entry(input, answer.pipe.write.get());
    answer.finish();
    const auto m1 = Clock::now();
    // Frees the 512 MiB frame before the baseline, outside both timed stretches.
    fs::remove(input);
    if (status != 0 || !answer.ok()) {
      state.SkipWithError("upload failed");
      return;
    }
    base::Result<base::Fd> in = base::OpenFile(f.upload_file, O_RDONLY);
    const auto t0 = Clock::now();
    const bool ok = Fixture::Tool(
        "svnmucc", {"-m", "baseline", "--", "put", "-", "file://" + f.repo + "/mobile-uploads/mucc-" + name},
        in->get());
    const auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("svnmucc put failed");
      return;
    }
    state.counters["x_baseline"] = Seconds(m0, m1) / Seconds(t0, t1);
    state.counters["mobile_s"] = Seconds(m0, m1);
    state.counters["svnmucc_s"] = Seconds(t0, t1);
  }
}
BENCHMARK(BM_UploadObject512MiB)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UploadTree2000(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<mobileworker::testing::ZipEntry> entries;
    const std::string tree = f.dir + "/work/tree" + std::to_string(round);
    for (int i = 0; i < kTreeFiles; ++i) {
      // 20 directories of 100 files each: file 45 becomes d5/f45.txt with "file 45" and 200
      // letters, 207 bytes. The number makes every body different.
      const std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
      const std::string body = "file " + std::to_string(i) + std::string(200, 'x');
      // The same path and body go into the archive and onto the disk, so both sides store the same
      // tree.
      entries.push_back({rel, body, {}, {}});
      fs::create_directories(fs::path(tree + "/" + rel).parent_path());
      WriteFile(tree + "/" + rel, body);
    }
    const std::string pack = mobileworker::testing::MakeZip(entries);
    const std::string input = f.dir + "/work/tree.frame";
    // "size" and "sha256" describe the packed archive, while "file_count" counts the files inside
    // it. The parent is new in each round, such as "mobile-uploads/t1".
    WriteFile(input, Frame("UPLOAD_TREE", std::string(R"({"repo_id":")") + kRepo +
                                              R"(","parent_path":"mobile-uploads/t)" +
                                              std::to_string(round) + R"(","file_count":)" +
                                              std::to_string(kTreeFiles) + R"(,"size":)" +
                                              std::to_string(pack.size()) + R"(,"sha256":")" +
                                              base::Sha256Hex(pack) + R"("})") +
                         pack);
    Drain answer(0);
    const auto m0 = Clock::now();
    const int status = f.Entry(input, answer.pipe.write.get());
    answer.finish();
    const auto m1 = Clock::now();
    if (status != 0 || !answer.ok()) {
      state.SkipWithError("tree upload failed");
      return;
    }
    const auto t0 = Clock::now();
    // Each round imports into a top-level directory of its own, which svn import creates.
    const bool ok = Fixture::Tool("svn", {"import", "-q", "--non-interactive", "-m", "baseline", tree,
                                          "file://" + f.repo + "/import" + std::to_string(round)});
    const auto t1 = Clock::now();
    fs::remove_all(tree);
    if (!ok) {
      state.SkipWithError("svn import failed");
      return;
    }
    // Counters are assigned and not summed, so with more than one iteration the last round would
    // be the one reported.
    state.counters["x_baseline"] = Seconds(m0, m1) / Seconds(t0, t1);
    state.counters["mobile_s"] = Seconds(m0, m1);
    state.counters["import_s"] = Seconds(t0, t1);
  }
}
BENCHMARK(BM_UploadTree2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace torvex::bench
