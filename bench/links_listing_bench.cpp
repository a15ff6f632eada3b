// The listing of a share of a few hundred objects in folders, through nginx
// and FastCGI to torvex-links with the stand-in authority answering the
// backchannel, against the not-found page of an address that asks the
// authority nothing, and against nginx serving the listing's bytes as a
// static file: requests per second with wrk, and both ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "bench/wrk_rate.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "tests/harness/links_harness.hpp"

namespace torvex {
namespace {

std::string Json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// 300 objects spread over 12 folders with 5 parts each give 60 directories of 5 files.
constexpr int kObjects = 300;

publicshares::channel::Projection Share() {
  publicshares::channel::Projection p;
  p.Schema = std::string(publicshares::channel::kProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "photos";
  p.State = "active";
  p.UpdatedAt = base::Time::FromUnix(1'714'550'400);
  for (int i = 0; i < kObjects; ++i) {
    std::string number = std::to_string(i);
    // Pads the number to 13 digits, so 42 becomes obj0000000000042. A number longer than 13 digits
    // would make the unsigned subtraction wrap.
    const std::string id = "obj" + std::string(13 - number.size(), '0') + number;
    // Object 42 is folder6/part2/file42.pdf with 43 × 1024 = 44032 bytes. The + 1 keeps the first
    // file from having size 0.
    p.Objects.push_back({id,
                         "folder" + std::to_string(i % 12) + "/part" + std::to_string(i % 5) +
                             "/file" + std::to_string(i) + ".pdf",
                         std::int64_t{1024} * (i + 1)});
  }
  return p;
}

void BM_LinksListing(benchmark::State& state) {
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
  const publicshares::channel::Projection share = Share();
  const publicshares::authority::Entry entry{share, 7, "proof-7"};
  const e2e::StandInAuthority& authority = (*links)->authority();
  // The answers are encoded once and replayed, so the authority side adds little work of its own
  // to each listing.
  authority.Script("/v1/entry", Json(base::json::EncodeCompact(entry).value()));
  authority.Script("/v1/inspect", Json(base::json::EncodeCompact(share).value()));
  authority.Script("/v1/inspect-at", Json(base::json::EncodeCompact(share).value()));

  // The share's address redirects to the listing. The location is joined to the server's base
  // address again for the next request.
  const std::string location = e2e::Curl((*links)->URL("/acme/photos")).header("location");
  const std::string listing_url = (*links)->URL(location);
  // This fetch proves that the visit works and supplies the exact bytes for the static copy.
  const e2e::CurlReply page = e2e::Curl(listing_url);
  if (page.status != 200) {
    state.SkipWithError("no listing");
    return;
  }
  const std::string notfound_url = (*links)->URL("/acme/photos/nope");
  (*links)->StaticFile("listing.html", page.body);
  const std::string static_url =
      "http://127.0.0.1:" + std::to_string((*links)->static_port()) + "/static/listing.html";
  double listing = 0, notfound = 0, plain = 0;
  for (auto _ : state) {
    // The three addresses are loaded one after another, so none of them takes processor time from
    // the others.
    plain = RequestsPerSecond(static_url);
    notfound = RequestsPerSecond(notfound_url);
    listing = RequestsPerSecond(listing_url);
  }
  // A rate of 0 stands for a failed wrk run, and it would also break the ratios below.
  if (listing == 0 || notfound == 0 || plain == 0) {
    state.SkipWithError("wrk failed");
    return;
  }
  std::printf(
      "listing of %zu objects (%zu bytes): torvex-links %.0f req/s, not-found page "
      "%.0f req/s, nginx static %.0f req/s; ratio %.2f of the not-found page, %.2f of "
      "static\n",
      share.Objects.size(), page.body.size(), listing, notfound, plain, listing / notfound,
      listing / plain);
  state.counters["listing_rps"] = listing;
  state.counters["notfound_rps"] = notfound;
  state.counters["static_rps"] = plain;
  // Both ratios have the listing on top, so a higher number is better and 1 means as fast as the
  // page it is compared with.
  state.counters["x_notfound"] = listing / notfound;
  state.counters["x_static"] = listing / plain;
}
// wrk already averages over many requests, so a single iteration is enough.
BENCHMARK(BM_LinksListing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace torvex
