// A ZIP bundle of 1 GiB in 64 cached files through nginx and FastCGI to
// torvex-links, curl writing to /dev/null, against cat reading the same
// 64 cache files to /dev/null: MiB/s of both and their ratio. The cache is
// filled by a first bundle before anything is timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;

// 64 files of 16 MiB make exactly 1 GiB, the bundle limit set in BM_LinksBundle. Raising either
// constant needs a higher limit there, and possibly a larger cache.
constexpr int kFiles = 64;
constexpr std::int64_t kFileSize = std::int64_t{16} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// Two hex digits followed by the same number padded to 62 give 64 characters: Key(10) starts with
// 0a and ends in 0a with zeros between. The number must stay below 256, or the first part grows
// beyond two digits.
std::string Key(int n) { return fmt::format("{:02x}{:062x}", n, n); }

// Starts from the test share and replaces only its objects and update time. Identifiers are padded
// to 16 characters, so file 1 is obj0000000000001.
publicshares::channel::Projection Share() {
  publicshares::channel::Projection p = publicshares::channel::testShare();
  p.Objects.clear();
  p.UpdatedAt = base::Time::FromUnix(1'714'550'400);
  for (int i = 1; i <= kFiles; ++i) {
    p.Objects.push_back({fmt::format("obj{:013d}", i), fmt::format("plany/arkusz{}.pdf", i),
                         kFileSize});
  }
  return p;
}

// Seconds of one run of `cmd`, its output discarded, or 0 when it failed.
double Seconds(base::Command cmd) {
  // The command was taken by value, so these redirects do not reach the caller's copy and the same
  // command can be run again.
  cmd.stdout_to = base::Output::Discard();
  cmd.stderr_to = base::Output::Capture(1 << 16);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300s);
  const auto start = std::chrono::steady_clock::now();
  base::Result<base::CommandResult> r = cmd.run(ctx);
  // The clock is read before the cancel and the checks below, so only the run itself is counted.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  cancel();
  if (!r || !r->state.success()) {
    std::fprintf(stderr, "%s failed: %s\n", cmd.path.c_str(),
                 r ? r->stderr_data.c_str() : r.error().text().c_str());
    // Zero marks a failure, and callers must test for it before they divide by the result.
    return 0;
  }
  return took.count();
}

void BM_LinksBundle(benchmark::State& state) {
  // Without root the case is reported as skipped, before any service is started.
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the accounts and nginx");
    return;
  }
  e2e::LinksSettings settings;
  // The cache may hold 2 GiB, twice the size of the files, so the filled entries have room to
  // stay. The bundle limit equals the 1 GiB that is requested.
  settings.cache_max_size = std::int64_t{2} << 30;
  settings.bundle_max_size = std::int64_t{1} << 30;
  base::Result<std::unique_ptr<e2e::LinksHarness>> links =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  if (!links) {
    state.SkipWithError(links.error().text().c_str());
    return;
  }
  const publicshares::channel::Projection share = Share();
  const e2e::StandInAuthority& authority = (*links)->authority();
  authority.Publish(share);
  std::vector<std::string> files;
  for (int i = 1; i <= kFiles; ++i) {
    // Files count from 1 and the vector from 0, hence i - 1. The leaf links the object's public
    // identifier to the key that also names its cache file.
    authority.Leaf(share.Objects[static_cast<std::size_t>(i - 1)].PublicID,
                   fmt::format("key={}\nname={}\nsize={}\n", Key(i),
                               share.Objects[static_cast<std::size_t>(i - 1)].DisplayName,
                               kFileSize));
    // The directory is the first two hex digits of the key, so it has to agree with Key(): file 10
    // lies in objects/0a. A mismatch would make cat fail on a missing path.
    files.push_back(fmt::format("{}/objects/{:02x}/{}.data", (*links)->cache_root(), i, Key(i)));
  }

  // Opening the share answers with a redirect whose query carries the visit in v. Both the bundle
  // and the single downloads need that value.
  const std::string visit = e2e::Curl((*links)->URL("/acme/photos")).header("location");
  // If there is no question mark, npos + 1 wraps to 0 and the whole string is parsed. The test for
  // v below then decides whether to go on.
  auto query = base::ParseQuery(visit.substr(visit.find('?') + 1));
  if (!query || (*query)["v"].empty()) {
    state.SkipWithError("no visit");
    return;
  }
  base::Command bundle;
  bundle.path = "/usr/bin/curl";
  // The --data option turns the request into a POST. With --fail an HTTP error gives a non-zero
  // exit, which Seconds reports as 0 instead of timing an error page.
  bundle.args = {"-sS", "--fail", "--max-time", "300", "--data", "all=1", "-o", "/dev/null", "--",
                 (*links)->URL("/acme/photos/bundle?v=" + base::QueryEscape((*query)["v"][0]))};
  bundle.env = {"PATH=/usr/bin:/bin"};
  // The same files one by one through the download route, in one curl.
  base::Command singles;
  singles.path = "/usr/bin/curl";
  singles.args = {"-sS", "--fail", "--max-time", "300"};
  for (const auto& o : share.Objects) {
    // curl pairs each -o with one URL, so the option is repeated for every file; otherwise later
    // bodies would go to standard output.
    singles.args.insert(singles.args.end(),
                        {"-o", "/dev/null",
                         (*links)->URL("/acme/photos/file/" + o.PublicID +
                                       "?v=" + base::QueryEscape((*query)["v"][0]))});
  }
  singles.env = bundle.env;
  base::Command cat;
  cat.path = "/bin/cat";
  cat.args = {"--"};
  cat.args.insert(cat.args.end(), files.begin(), files.end());
  cat.env = {"PATH=/usr/bin:/bin"};

  // The first bundle fills the cache.
  if (Seconds(bundle) == 0) {
    state.SkipWithError("the filling bundle failed");
    return;
  }
  // The result is 1024 MiB, and each rate below is this number divided by seconds.
  const double total = static_cast<double>(kFiles * kFileSize) / kMiB;
  double plain = 0, zipped = 0, downloads = 0;
  for (auto _ : state) {
    // The three transfers run one after another, so they do not compete for disk or processor.
    const double cat_s = Seconds(cat);
    const double bundle_s = Seconds(bundle);
    const double singles_s = Seconds(singles);
    // This test also keeps the divisions below from dividing by zero.
    if (cat_s == 0 || bundle_s == 0 || singles_s == 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    // Each iteration overwrites the rates, so the printed line and the counters show the last one.
    plain = total / cat_s;
    zipped = total / bundle_s;
    downloads = total / singles_s;
  }
  std::printf(
      "bundle of %d cached files, %.0f MiB: torvex-links through nginx %.0f MiB/s, cat of the "
      "cache files %.0f MiB/s; ratio %.2f (the same files as single downloads: %.0f MiB/s, "
      "bundle %.2f of that)\n",
      kFiles, total, zipped, plain, zipped / plain, downloads, zipped / downloads);
  state.counters["bundle_mibs"] = zipped;
  state.counters["download_mibs"] = downloads;
  state.counters["cat_mibs"] = plain;
  state.counters["x_cat"] = zipped / plain;
}
// The count is fixed because every iteration moves 3 GiB, one for each of the three commands.
BENCHMARK(BM_LinksBundle)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace torvex
