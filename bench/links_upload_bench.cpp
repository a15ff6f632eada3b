// An upload of 256 MiB through nginx and torvex-links into the intake
// quarantine, against cat(1) of the same bytes into a file on the same file
// system: the time ratio, and how many write checks (InspectUpload requests
// the stand-in authority saw) the upload made per MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/upload_channel_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kUploadMiB = 256;
constexpr const char* kInspectRoute = "/v1/upload/inspect";

// Seconds `cmd` took, or a negative number when it failed.
double Timed(const base::Command& cmd, std::string* out = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 600s);
  const auto start = std::chrono::steady_clock::now();
  base::Result<base::CommandResult> r = cmd.run(ctx);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cancel();
  if (!r || !r->state.success()) {
    std::fprintf(stderr, "%s failed: %s\n", cmd.path.c_str(),
                 r ? r->stderr_data.c_str() : r.error().text().c_str());
    return -1;
  }
  // The output is handed over only on success; after a failure the caller's string keeps its old
  // value.
  if (out != nullptr) *out = r->stdout_data;
  return seconds;
}

// An odd count makes the median a value that was really measured.
constexpr int kRounds = 3;

// The middle value; a failed run (negative) makes it negative.
double Median(std::vector<double> values) {
  // A single failed run spoils the whole series on purpose: 2.0, -1 and 2.1 give -1, while 2.3,
  // 2.0 and 2.1 give 2.1. An empty list counts as failed too.
  if (values.empty() || *std::min_element(values.begin(), values.end()) < 0) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Counts from the start of the harness, so a caller takes the difference of two calls to get one
// upload.
std::size_t Inspections(const e2e::StandInAuthority& authority) {
  const std::vector<std::string> seen = authority.Seen();
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), kInspectRoute));
}

void BM_LinksUpload(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the accounts and nginx");
    return;
  }
  e2e::LinksSettings settings;
  settings.intake = true;
  base::Result<std::unique_ptr<e2e::LinksHarness>> links =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  if (!links) {
    state.SkipWithError(links.error().text().c_str());
    return;
  }
  const e2e::LinksHarness& h = **links;
  // The channel must be known to the authority before the first upload is sent.
  e2e::PublishUploadChannel(h.authority(), e2e::UploadChannel());
  const std::string source = h.dir() + "/upload.bin";
  {
    base::Result<base::Fd> fd = base::OpenFile(source, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(kMiB, 'u');
    // Writes 256 blocks of 1 MiB. If the file could not be opened the loop does not run.
    for (std::size_t i = 0; fd && i < kUploadMiB; ++i) (void)base::WriteAll(fd->get(), block);
  }

  base::Command cat;
  cat.path = "/bin/cat";
  cat.args = {"--", source};
  base::Command curl;
  curl.path = "/usr/bin/curl";
  // -F sends the file as a multipart form. The answer's body is thrown away and only the status
  // code is printed, so it can be compared as text below.
  curl.args = {"-sS",
               "-o",
               "/dev/null",
               "-w",
               "%{http_code}",
               "-H",
               "Accept: application/json",
               "-F",
               "file=@" + source + ";filename=upload.bin",
               "--",
               h.URL(e2e::kUploadPath)};
  curl.stdout_to = base::Output::Capture(64);
  curl.stderr_to = base::Output::Capture(4096);
  curl.env = {"PATH=/usr/bin:/bin"};
  // Each side kRounds times, alternating, and the median taken: the page
  // cache makes single runs of cat vary.
  std::vector<double> uploads, copies, syncs;
  std::size_t checks = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string target = h.dir() + "/copy.bin";
      // The target is created before the clock in Timed starts, so cat's time covers only starting
      // it and copying.
      base::Result<base::Fd> out = base::OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!out) {
        state.SkipWithError("cannot create the copy");
        return;
      }
      // Set anew in each round because the descriptor belongs to that round's file.
      cat.stdout_to = base::Output::ToFd(out->get());
      copies.push_back(Timed(cat));
      // The upload makes its payload durable; cat does not, so its fsync
      // is told apart.
      const auto synced = std::chrono::steady_clock::now();
      (void)::fsync(out->get());
      // Kept in a list of its own so that the ratio can be given with and without the cost of
      // reaching the disk.
      syncs.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - synced).count());
      (void)out->close();
      // The copy is removed before the upload starts, which frees its space and lets each round
      // begin with a new file.
      fs::remove(target);
      const std::size_t before = Inspections(h.authority());
      std::string status;
      uploads.push_back(Timed(curl, &status));
      // Overwritten in each round, so the reported number of checks belongs to the last upload.
      checks = Inspections(h.authority()) - before;
      // curl exits with 0 for an HTTP error as well, so the status decides. After a failed run the
      // string is still empty and lands here too.
      if (status != "202") {
        std::fprintf(stderr, "upload answered %s: %s\n", status.c_str(),
                     h.Log("links.log").c_str());
        uploads.back() = -1;
      }
      std::error_code ec;
      // Empties the quarantine between rounds so that uploads do not pile up on the disk. Only
      // directories are removed, and this happens after the timing.
      for (const auto& e : fs::directory_iterator(h.intake_root(), ec)) {
        if (e.is_directory()) fs::remove_all(e.path(), ec);
      }
    }
  }
  // The three medians are taken separately, so the copy and its fsync may come from different
  // rounds.
  const double upload = Median(uploads);
  const double copy = Median(copies);
  const double sync = Median(syncs);
  fs::remove(source);
  // Covers the -1 of a failed series and keeps zero out of the divisions.
  if (upload <= 0 || copy <= 0) {
    state.SkipWithError("upload or copy failed");
    return;
  }
  std::printf(
      "upload of %zu MiB through nginx into the quarantine: %.2f s (%.0f MiB/s); cat into a file "
      "on the same file system: %.2f s (%.0f MiB/s), %.2f s more for its fsync; ratio %.2f of "
      "cat, %.2f of cat with fsync; write checks %zu, %.2f per MiB\n",
      kUploadMiB, upload, kUploadMiB / upload, copy, kUploadMiB / copy, sync, upload / copy,
      upload / (copy + sync), checks, static_cast<double>(checks) / kUploadMiB);
  state.counters["upload_s"] = upload;
  state.counters["cat_s"] = copy;
  // With an upload of 1.2 s, a copy of 0.3 s and an fsync of 0.5 s this gives 1.5, while x_cat
  // gives 4. The first is the closer comparison, as the upload is made durable.
  state.counters["x_cat_fsync"] = upload / (copy + sync);
  state.counters["x_cat"] = upload / copy;
  state.counters["checks_per_mib"] = static_cast<double>(checks) / kUploadMiB;
}
// The repetition is done by kRounds inside the body, so the library runs it once.
BENCHMARK(BM_LinksUpload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace torvex
