// A cached download of a 1 GiB file through nginx and FastCGI to
// torvex-links, against nginx serving the same bytes as a static file:
// curl to /dev/null, MiB/s of each (best of three, taken in turns) and the
// ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/visits/visit.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/helpers/standin_wire.hpp"

namespace torvex {
namespace {

// The share entry, the leaf, the static file and the cache limit all derive from this size, so
// both sides serve the same length.
constexpr std::int64_t kSize = std::int64_t{1} << 30;
const std::string kID = "bigfile000000000";
const std::string kKey = "ab" + std::string(62, 'c');

// Bytes per second curl reports for `url`, 0 on failure.
double Speed(const std::string& url) {
  base::Command cmd;
  cmd.path = "/usr/bin/curl";
  // The body goes to /dev/null and -w prints the status and the speed, so standard output holds
  // only something like "200 1500000".
  cmd.args = {"-sS", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code} %{speed_download}",
              "--",  url};
  cmd.env = {"PATH=/usr/bin:/bin"};
  // The outer limit is longer than curl's own 120 seconds, so curl normally gives up first and
  // reports it through its exit status.
  const e2e::Outcome r = e2e::RunCommand(cmd, std::chrono::seconds(180));
  // Without --fail curl exits with 0 even for an error page, so the status text has to be checked
  // too. The 4 on the next line skips "200 ".
  if (r.status != 0 || !r.out.starts_with("200 ")) return 0;
  return std::strtod(r.out.c_str() + 4, nullptr);
}

// The stand-in's bytes as a file nginx serves.
bool WriteStatic(const std::string& path) {
  base::Result<base::Fd> f = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f) return false;
  std::string chunk(1 << 20, '\0');
  // The size is a multiple of the 1 MiB chunk, so 1024 rounds end exactly at kSize. Another size
  // would need a shorter last chunk.
  for (std::int64_t at = 0; at < kSize; at += static_cast<std::int64_t>(chunk.size())) {
    // The offset is passed along because the content is asked for by position in the file.
    e2e::StandInBody(at, chunk.size(), chunk.data());
    // A result that tests true means an error here.
    if (base::WriteAll(f->get(), chunk)) return false;
  }
  return true;
}

void BM_LinksDownload(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the accounts and nginx");
    return;
  }
  e2e::LinksSettings settings;
  // Room for twice the file lets the filled entry stay in the cache while it is measured.
  settings.cache_max_size = 2 * kSize;
  base::Result<std::unique_ptr<e2e::LinksHarness>> links =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  if (!links) {
    state.SkipWithError(links.error().text().c_str());
    return;
  }
  publicshares::channel::Projection share = publicshares::channel::testShare();
  share.UpdatedAt = base::Time::FromUnix(1'714'550'400);
  share.Objects = {{kID, "big.bin", kSize}};
  // The 7 and the proof text return in the visit claims below; change them together.
  const publicshares::authority::Entry entry{share, 7, "proof-7"};
  const e2e::StandInAuthority& authority = (*links)->authority();
  // The three answers are fixed before the first request. The entry route returns the share with
  // its proof, the two inspect routes the share alone.
  authority.Script("/v1/entry", e2e::JsonAnswer(200, base::json::EncodeCompact(entry).value()));
  authority.Script("/v1/inspect", e2e::JsonAnswer(200, base::json::EncodeCompact(share).value()));
  authority.Script("/v1/inspect-at",
                   e2e::JsonAnswer(200, base::json::EncodeCompact(share).value()));
  authority.Leaf(kID, "key=" + kKey + "\nname=big.bin\nsize=" + std::to_string(kSize) + "\n");

  // The last value lies one hour ahead. The fill and six downloads are capped at 180 + 6 × 120 =
  // 900 seconds, so the visit does not run out midway.
  const publicshares::visits::visit claims{
      1, share.ChannelID, 7, "proof-7", "open", base::Clock::SystemNow().unix_seconds() + 3600};
  const std::string url = (*links)->URL(
      "/acme/photos/file/" + kID +
      "?v=" + base::QueryEscape(*publicshares::visits::signVisit(std::string(32, 'k'), claims)));
  // The fill, before anything is timed.
  const e2e::CurlReply head = e2e::Curl(url, {"-I", "--max-time", "180"});
  if (head.status != 200) {
    state.SkipWithError("the cache fill failed");
    return;
  }
  // The file goes into the directory that nginx serves under /static, which is where static_url
  // points.
  if (!WriteStatic((*links)->dir() + "/nginx/static/big.bin")) {
    state.SkipWithError("writing the static file failed");
    return;
  }
  const std::string static_url =
      "http://127.0.0.1:" + std::to_string((*links)->static_port()) + "/static/big.bin";

  double ours = 0, plain = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      // Keeping the maximum means that a failed download, reported as 0, cannot replace a good
      // one. Only if all three rounds fail does the value stay 0. Taking turns spreads slow phases
      // of the machine over both sides.
      plain = std::max(plain, Speed(static_url));
      ours = std::max(ours, Speed(url));
    }
  }
  // Catches a side that never succeeded, and protects the ratio from a zero divisor.
  if (ours == 0 || plain == 0) {
    state.SkipWithError("a download failed");
    return;
  }
  constexpr double kMiB = 1 << 20;
  std::printf(
      "cached download of 1 GiB: torvex-links %.0f MiB/s, nginx static %.0f MiB/s; ratio %.2f "
      "(goal 0.9)\n",
      ours / kMiB, plain / kMiB, ours / plain);
  state.counters["links_MiBps"] = ours / kMiB;
  state.counters["static_MiBps"] = plain / kMiB;
  state.counters["x_static"] = ours / plain;
}
// One iteration is enough because the three rounds are inside the loop body.
BENCHMARK(BM_LinksDownload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace torvex
