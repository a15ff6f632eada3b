// The not-found page through nginx and FastCGI to torvex-links, against the
// same nginx serving the same bytes as a static file: requests per second
// with wrk over kept-alive connections, and the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/wrk_rate.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;

void BM_LinksNotFound(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the accounts and nginx");
    return;
  }
  base::Result<std::unique_ptr<e2e::LinksHarness>> links =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, {});
  if (!links) {
    state.SkipWithError(links.error().text().c_str());
    return;
  }
  // An address with no share behind it, so the page can be measured without publishing anything to
  // the authority.
  const std::string page_url = (*links)->URL("/nope");
  const e2e::CurlReply page = e2e::Curl(page_url);
  // Any other status would mean that some other page is about to be measured.
  if (page.status != 404) {
    state.SkipWithError("no not-found page");
    return;
  }
  (*links)->StaticFile("notfound.html", page.body);
  const std::string static_url =
      "http://127.0.0.1:" + std::to_string((*links)->static_port()) + "/static/notfound.html";
  // Compares the bodies before timing, because the ratio means something only if nginx serves the
  // same bytes from the file.
  if (e2e::Curl(static_url).body != page.body) {
    state.SkipWithError("static copy differs");
    return;
  }
  double through = 0, plain = 0;
  for (auto _ : state) {
    // Static first, then the service, never both at once, since they share one machine.
    plain = RequestsPerSecond(static_url);
    through = RequestsPerSecond(page_url);
  }
  // Zero marks a failed run and must not reach the division below.
  if (through == 0 || plain == 0) {
    state.SkipWithError("wrk failed");
    return;
  }
  std::printf(
      "not-found page (%zu bytes): torvex-links %.0f req/s, nginx static %.0f req/s, "
      "ratio %.2f of static\n",
      page.body.size(), through, plain, through / plain);
  state.counters["links_rps"] = through;
  state.counters["static_rps"] = plain;
  state.counters["x_static"] = through / plain;
}
// One pass is enough because wrk sends many requests in it.
BENCHMARK(BM_LinksNotFound)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace torvex
