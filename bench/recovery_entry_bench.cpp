// The ownership corrector, which runs before every control request, over
// 30,000 entries, all correct and with 1,000 root-owned files, against
// `find -xdev <wc> -printf '%U\n'` over the same tree (ratio_vs_find); and
// the recovery entry's "get" of a 256 MiB archive (digest check, then the
// stream into a pipe) against `sha256sum` then `cat` of the file into a
// pipe (ratio_vs_sha256sum_cat). Needs root for the corrector.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "internal/servertool/recovery_entry.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/ownership_corrector_unix.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = torvex::repoworker;
// Times two operations on data under /dev/shm and reports each as summed seconds divided by the
// summed seconds of ordinary commands over the same data. Each fixture is a function-local static,
// so it is built on first use and removed at process exit. WorkingCopy serves both corrector
// benchmarks, one of which hands files to root before each pass. Archive writes a dump, its
// metadata and its manifest; the request then goes in through one pipe and the answer leaves
// through another, with Drain on the reading end.
constexpr uid_t kOwner = 41234;
constexpr int kDirs = 30, kFiles = 1000;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The command is filled in before the clock starts, so the seconds cover only the run call. Output
// is discarded unless the caller names a destination, which is how cat is pointed at a pipe.
double Run(const std::string& path, std::vector<std::string> args,
           torvex::base::Output out = torvex::base::Output::Discard()) {
  torvex::base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.stdout_to = out;
  const auto start = std::chrono::steady_clock::now();
  (void)cmd.run(torvex::base::Background());
  return Seconds(start);
}

struct WorkingCopy {
  std::string top, act, wc;
  WorkingCopy() {
    // /dev/shm is memory-backed on Linux, so the times reflect file system calls and not a disk.
    top = *torvex::base::MakeTempDir("corrector-bench-", "/dev/shm");
    act = top + "/act";
    wc = act + "/service-wc";
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = wc + "/d" + std::to_string(d);
      fs::create_directories(dir);
      // The temporary stream creates an empty file and closes it at the end of the statement, so
      // no descriptors pile up over 30,000 files.
      for (int f = 0; f < kFiles; ++f) std::ofstream(dir + "/f" + std::to_string(f));
    }
    // The chown starts at act, not wc, so the activation root gets the same owner as the working
    // copy; -h changes links themselves instead of their targets.
    Run("/bin/chown", {"-hR", std::to_string(kOwner) + ":" + std::to_string(kOwner), "--", act});
  }
  ~WorkingCopy() { fs::remove_all(top); }
  void Spoil() const {  // 1,000 files, every 30th
    for (int d = 0; d < kDirs; ++d) {
      // f takes 0, 30, up to 990: 34 files per directory, 1,020 over the 30 directories.
      for (int f = 0; f < kFiles; f += 30) {
        ::lchown((wc + "/d" + std::to_string(d) + "/f" + std::to_string(f)).c_str(), 0, 0);
      }
    }
  }
  // Returns seconds, or -1 on an error. The steady clock never runs backwards, so a real duration
  // cannot be negative and be mistaken for the failure value.
  double Correct() const {
    const auto start = std::chrono::steady_clock::now();
    auto [done, err] = rw::CorrectServiceWorkingCopyOwnership(act, wc);
    benchmark::DoNotOptimize(done);
    return err ? -1 : Seconds(start);
  }
};

void CorrectorVsFind(benchmark::State& state, bool spoil) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  // Declared after the root check, so an unprivileged run is skipped without building the tree.
  // Both benchmarks then share it.
  static WorkingCopy tree;
  double ours = 0, find = 0;
  for (auto _ : state) {
    // Spoiling happens outside the span that Correct times, so it adds nothing to the ratio,
    // though it does count in the iteration time the library prints.
    if (spoil) tree.Spoil();
    const double t = tree.Correct();
    if (t < 0) {
      state.SkipWithError("correction failed");
      return;
    }
    ours += t;
    find += Run("/usr/bin/find", {tree.wc, "-xdev", "-printf", "%U\n"});
  }
  // A ratio of the two sums, so a slow iteration weighs by its length instead of counting as one
  // ratio among five.
  state.counters["ratio_vs_find"] = ours / find;
}
void BM_CorrectorAllCorrectVsFind(benchmark::State& state) { CorrectorVsFind(state, false); }
void BM_CorrectorThousandRootFilesVsFind(benchmark::State& state) { CorrectorVsFind(state, true); }
BENCHMARK(BM_CorrectorAllCorrectVsFind)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorrectorThousandRootFilesVsFind)->Iterations(5)->Unit(benchmark::kMillisecond);

// These two ids build the dump and metadata file names and reappear in the metadata, the manifest
// and the request, so all of them have to change together.
constexpr const char* kOp = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRepo = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// A results root with one 256 MiB deletion archive and its manifest.
struct Archive {
  std::string top, results, dump;
  rw::RecoveryManifest manifest;
  Archive() {
    top = *torvex::base::MakeTempDir("recovery-bench-", "/dev/shm");
    results = top + "/results";
    const std::string archives = results + "/deleted-repositories";
    fs::create_directories(archives);
    dump = archives + "/" + std::string(kRepo) + "-" + kOp + ".svndump";
    std::string chunk(1 << 20, 'x');
    // 7919 leaves 15 when divided by 26, so each byte is 15 letters after the last, wrapping
    // round: a, p, e, t and so on. 15 and 26 share no factor, so all 26 letters occur.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i * 7919 % 26);
    {
      // The enclosing block destroys the stream, which flushes and closes the dump before its mode
      // is set and anyone reads it.
      std::ofstream out(dump, std::ios::binary);
      for (int i = 0; i < 256; ++i) out << chunk;
    }
    ::chmod(dump.c_str(), 0600);
    // Hashing the same chunk 256 times gives the digest of the file, 256 times 1 MiB or
    // 268,435,456 bytes, without reading it back.
    torvex::base::Sha256Hasher hasher;
    for (int i = 0; i < 256; ++i) hasher.update(chunk);
    const std::string digest = torvex::base::HexEncode(torvex::base::AsBytes(hasher.finish()));
    const torvex::base::Time now = torvex::base::Clock::SystemNow();
    // The metadata and the manifest below take their times from one now and share one digest, so
    // the two records agree on when downloading ends, one hour on.
    const rw::DeletionArchiveMeta meta{.schema = std::string(rw::kDeletedRepositorySchema),
                                       .operation_id = kOp,
                                       .repo_id = kRepo,
                                       .dump_file = fs::path(dump).filename().string(),
                                       .sha256 = digest,
                                       .created_at = now,
                                       .recovery_download_until = now.add(std::chrono::hours(1)),
                                       .delete_after = now.add(std::chrono::hours(2))};
    (void)rw::atomicJSON(archives + "/" + std::string(kRepo) + "-" + kOp + ".json", meta);
    manifest = rw::RecoveryManifest{.schema = std::string(rw::kRecoveryManifestSchema),
                                    .operation_id = kOp,
                                    .realm_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                                    .archives = {{rw::recoveryArchiveID(kRepo, kOp), kRepo, digest,
                                                  256 << 20}},
                                    .download_until = now.add(std::chrono::hours(1)),
                                    .admin_grace_until = now.add(std::chrono::hours(2)),
                                    .created_at = now};
    (void)rw::RecoveryManifestStore{results + "/recovery-manifests"}.Save(manifest);
  }
  ~Archive() { fs::remove_all(top); }
};

// A pipe whose reader thread drains and counts everything written to it.
struct Drain {
  // Members are initialised in this order, and the thread uses pipe and total as soon as it
  // starts, so reader must stay last.
  torvex::base::Pipe pipe = *torvex::base::MakePipe();
  std::size_t total = 0;
  // A pipe holds only a limited amount, so without a thread reading at the same time the writer
  // would block long before 256 MiB.
  std::thread reader{[this] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(pipe.read.get(), buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }};
  // Closing the write end comes first: the reader ends when read returns 0, which needs every
  // write end closed, so joining first would wait forever. The join also makes total safe to read
  // without a lock. It must run before destruction, because destroying a joinable thread ends the
  // process.
  std::size_t Finish() {
    (void)pipe.write.close();
    reader.join();
    return total;
  }
};

void BM_RecoveryGetVsSha256sumThenCat(benchmark::State& state) {
  static Archive a;
  const std::string request =
      "get " + std::string(kOp) + " " + a.manifest.archives[0].archive_id + "\n";
  const torvex::servertool::recoveryRoots roots{"/etc/torvex/server.json", a.results,
                                                a.results + "/deleted-repositories"};
  double ours = 0, base = 0;
  for (auto _ : state) {
    // The request is one short line that fits in the pipe's buffer, so it can be written before
    // anything reads it; closing the write end then gives the entry its end of input.
    torvex::base::Pipe in = *torvex::base::MakePipe();
    (void)torvex::base::WriteAll(in.write.get(), request);
    (void)in.write.close();
    std::ostringstream err;
    torvex::servertool::recoveryEntryIO io;
    io.in = in.read.get();
    io.err = &err;
    Drain ours_out;
    io.out = ours_out.pipe.write.get();
    auto start = std::chrono::steady_clock::now();
    const int status =
        torvex::servertool::serveRecovery(kOp, roots, torvex::base::Clock::SystemNow(), io);
    // Finish lies inside the timed span, so the figure runs until the last byte has been drained,
    // not merely written.
    const std::size_t sent = ours_out.Finish();
    ours += Seconds(start);
    // The byte count is checked as well as the status, so a short stream cannot pass as a fast
    // one.
    if (status != 0 || sent != (256u << 20)) {
      state.SkipWithError(("get failed: " + err.str()).c_str());
      return;
    }
    // The baseline reads the dump twice, once for the checksum and once for the copy, to match a
    // digest check followed by a stream.
    start = std::chrono::steady_clock::now();
    Run("/usr/bin/sha256sum", {"--", a.dump});
    Drain cat_out;
    Run("/bin/cat", {"--", a.dump}, torvex::base::Output::ToFd(cat_out.pipe.write.get()));
    cat_out.Finish();
    base += Seconds(start);
  }
  state.counters["ratio_vs_sha256sum_cat"] = ours / base;
}
BENCHMARK(BM_RecoveryGetVsSha256sumThenCat)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
