// Every share listing and every share creation reads all of channels/:
// there is no index. 1,000 records of one realm and repository: ListOwned,
// and the realm count inside Create, against reading and strictly decoding
// the same files with the base codec and nothing else.
#include <fcntl.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "bench/ratio.hpp"
#include "public-shares/channel/authority_testing.hpp"
#include "public-shares/channel/store.hpp"

namespace {

using namespace torvex;
namespace channel = publicshares::channel;

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
// All records share this realm and repository, so ListOwned and the realm count must each match
// the whole directory and can skip nothing.
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";

struct Fixture {
  std::unique_ptr<channel::Store> store = std::make_unique<channel::Store>();
  std::string dir;
  // Each Create reads the records made before it, so filling the store costs roughly half a
  // million reads in all. For that reason the store is built once and shared.
  Fixture() {
    store->Root = *base::MakeTempDir("channel-store-bench-");
    store->Authority = std::make_shared<channel::testing::EveryRealm>();
    store->TokenKey = std::string(32, 'k');
    dir = base::JoinPath(store->Root, channel::kChannelsDir);
    for (int i = 0; i < 1000; ++i) {
      publicshares::manifest::Share share;
      share.OwnerRealm = kRealm;
      share.RepoID = kRepo;
      share.SourceRoot = ".";
      share.Slug = fmt::format("share-{:04d}", i);
      share.Recipients = {"ann@example.org", "bob@example.org"};
      for (int o = 0; o < 8; ++o) {
        // The two padded numbers make the ID unique across shares as well as within one: o = 3 and
        // i = 42 give object0003000042.
        share.Objects.push_back({fmt::format("object{:04d}{:06d}", o, i),
                                 fmt::format("docs/file-{}.txt", o), "file.txt", 100});
      }
      // The channel ID keeps the UUID shape by padding i to the twelve digits of the last group,
      // so i = 7 ends in 000000000007.
      auto made = store->Create(fmt::format("0b0b0b0b-0000-4000-8000-{:012d}", i), kRealm,
                                std::move(share));
      if (!made) std::abort();
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

bool DecodeAll() {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Shared().dir);
  if (!entries) return false;
  std::size_t n = 0;
  for (const base::DirEntry& e : *entries) {
    base::Result<base::Fd> fd = base::OpenFile(base::JoinPath(Shared().dir, e.name), O_RDONLY);
    if (!fd) return false;
    base::Result<std::string> text = base::ReadAll(fd->get(), SIZE_MAX);
    channel::Record record;
    // Decode returns an error value, so a true result means that decoding failed.
    if (!text || base::json::Decode(*text, record)) return false;
    ++n;
  }
  // One stray or absent directory entry fails the run, which ties the baseline to the same 1,000
  // records that List and Count check for.
  return n == 1000;
}

bool List() {
  base::Result<std::vector<channel::Record>> listed = Shared().store->ListOwned(kRealm, kRepo);
  return listed && listed->size() == 1000;
}

// Calls the count directly and not through Create, so nothing is written and the directory stays
// at 1,000 records for the other measurements.
bool Count() {
  base::Result<std::int64_t> count = Shared().store->channelCount(kRealm);
  return count && *count == 1000;
}

void BM_ListOwnedThousandChannels(benchmark::State& state) {
  Shared();  // the records are written before anything is timed
  // A function-local static is timed once, even when the framework calls this function again to
  // settle its iteration count.
  static const double baseline = bench::TimeNs(DecodeAll);
  bench::MeasureAgainst(state, baseline, List);
}
BENCHMARK(BM_ListOwnedThousandChannels)->Unit(benchmark::kMillisecond);

void BM_CreateCountThousandChannels(benchmark::State& state) {
  static const double baseline = bench::TimeNs(DecodeAll);
  bench::MeasureAgainst(state, baseline, Count);
}
BENCHMARK(BM_CreateCountThousandChannels)->Unit(benchmark::kMillisecond);

}  // namespace
