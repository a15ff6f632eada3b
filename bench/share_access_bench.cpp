// The link pages' access steps: one password check at the largest accepted
// cost against libargon2 deriving the same hash directly, a visit signed and
// verified against one HMAC-SHA256 over the same token text, and the listing
// tree of a 300-object share against copying its object list. Each reports
// its time against the baseline measured in the same run as "x_baseline".
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/encoding.hpp"
#include "base/hmac.hpp"
#include "bench/ratio.hpp"
#include "public-shares/gate/password.hpp"
#include "public-shares/listing/tree.hpp"
#include "public-shares/visits/visit.hpp"

namespace {

namespace bench = torvex::bench;
namespace channel = torvex::publicshares::channel;
namespace gate = torvex::publicshares::gate;
namespace listing = torvex::publicshares::listing;
namespace visits = torvex::publicshares::visits;

// 131072 KiB is 128 MiB. These three costs go both into the verifier's text and into the direct
// libargon2 call, so changing one here keeps the two sides doing equal work.
constexpr std::uint32_t kMemoryKiB = 131072;
constexpr std::uint32_t kPasses = 8;
constexpr std::uint32_t kLanes = 1;
const std::string kPassword = "correct horse battery staple";
const std::string kSalt(16, 's');

// Derives the hash with libargon2 and wraps it in the encoded form that VerifyPassword parses.
// Without padding, the 16-byte salt becomes 22 base64 characters and the 32-byte hash 43.
std::string largestVerifier() {
  std::string hash(32, '\0');
  argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, kPassword.data(), kPassword.size(), kSalt.data(),
                    kSalt.size(), hash.data(), hash.size());
  using torvex::base::Base64Encode;
  using torvex::base::Padding;
  return "$argon2id$v=19$m=" + std::to_string(kMemoryKiB) + ",t=" + std::to_string(kPasses) +
         ",p=" + std::to_string(kLanes) + "$" + Base64Encode(kSalt, Padding::kWithout) + "$" +
         Base64Encode(hash, Padding::kWithout);
}

// Too slow for the rounds of TimeNs: the mean of three derivations.
double rawArgon2Ns() {
  // The buffer's size is the output length given to libargon2, so it must stay equal to the one in
  // largestVerifier.
  std::string hash(32, '\0');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, kPassword.data(), kPassword.size(), kSalt.data(),
                      kSalt.size(), hash.data(), hash.size());
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         3;
}

void BM_PasswordCheckLargest(benchmark::State& state) {
  const std::string verifier = largestVerifier();
  const double baseline = rawArgon2Ns();
  const double ns = bench::MeasureAgainst(state, baseline, [&] {
    const auto match = gate::VerifyPassword(verifier, kPassword);
    // A verifier that fails to parse and a password that does not match both come out false, so
    // neither passes for a completed check.
    return match && *match;
  });
  state.counters["check_ms"] = ns / 1e6;
}
BENCHMARK(BM_PasswordCheckLargest)->Iterations(3)->Unit(benchmark::kMillisecond);

channel::Projection share() {
  channel::Projection p;
  p.Schema = std::string(channel::kProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "photos";
  p.State = "active";
  for (int i = 0; i < 300; ++i) {
    // Zero padding keeps each id at 16 characters: 7 gets twelve zeros before it, 299 gets ten.
    const std::string id =
        "obj" + std::string(13 - std::to_string(i).size(), '0') + std::to_string(i);
    // 7 and 3 share no factor, so the 300 paths spread over 21 subfolders. Object 10 is
    // folder3/sub1/file10.pdf with 10240 bytes, and object 0 has size zero.
    p.Objects.push_back({id,
                         "folder" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) +
                             "/file" + std::to_string(i) + ".pdf",
                         std::int64_t{1024} * i});
  }
  return p;
}

void BM_VisitSignVerify(benchmark::State& state) {
  const std::string key(32, 'k');
  const channel::Projection p = share();
  // The claims carry the projection's own channel id, and their last value lies 300'000'000 past
  // the clock reading below.
  const visits::visit claims{1, p.ChannelID, 42, "proof-of-revision-42", "open", 2'000'000'000};
  const torvex::base::Time now = torvex::base::Time::FromUnix(1'700'000'000);
  const std::string token = *visits::signVisit(key, claims);
  // The baseline authenticates just the text before the first dot, cut out before timing starts.
  const std::string body = token.substr(0, token.find('.'));
  const double baseline = bench::TimeNs([&] { return torvex::base::HmacSha256(key, body); });
  bench::MeasureAgainst(state, baseline, [&] {
    const auto t = visits::signVisit(key, claims);
    // Verification runs only on a token that was signed, and the round counts as good only if both
    // succeed.
    return t && visits::verifyVisit(key, *t, p, now).has_value();
  });
}
BENCHMARK(BM_VisitSignVerify);

void BM_ListingTree300(benchmark::State& state) {
  const channel::Projection p = share();
  const double baseline = bench::TimeNs([&] { return p.Objects; });
  bench::MeasureAgainst(state, baseline, [&] {
    const listing::listingDirectory root = listing::buildListingTree("token", true, p);
    benchmark::DoNotOptimize(root);
    // Seven is the modulus used for the top folders in share(), so the two must change together.
    return root.Directories.size() == 7;
  });
}
BENCHMARK(BM_ListingTree300);

}  // namespace
