// The canonical grant rebuild with nothing to change, as every
// repository-control request runs it while public shares are on: 300
// repositories in 30 realms, 300 grants and 300 active clients with their
// views. The baseline, timed in the same run, reads every file the rebuild
// reads once, whole ("x_baseline" is rebuild time over that).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace {

namespace base = torvex::base;
namespace bench = torvex::bench;
namespace repoworker = torvex::repoworker;
namespace clientview = torvex::clientview;

// The remainders taken below spread these evenly: each realm owns 10 repositories and has 10
// clients.
constexpr int kRealms = 30;
constexpr int kRepositories = 300;
constexpr int kClients = 300;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "grant_rebuild_bench: %s\n", what.c_str());
  std::abort();
}

// The kind letter and seven hex digits fill the first UUID group, so Id('e', 29) starts with
// e000001d. The kinds in use, a, c and e, are hex digits themselves, which keeps the ID well
// formed and the three ranges apart.
std::string Id(char kind, int n) { return fmt::format("{:c}{:07x}-1111-4222-8333-444444444444", kind, n); }

template <class T>
void Put(const std::string& path, const T& value) {
  // Goes through the worker's own JSON writer, so the files have the form that the worker itself
  // gives them.
  if (base::Error err = repoworker::atomicJSON(path, value)) Die(err.text());
}

class Fixture {
 public:
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("grant-rebuild-bench-");
    if (!dir) Die(dir.error().text());
    dir_ = *dir;
    const std::string wc = dir_ + "/wc";
    const base::Time at = base::Time::FromUnix(1'760'000'000);
    for (int r = 0; r < kRealms; ++r) {
      repoworker::realmRecord realm;
      realm.schema = std::string(repoworker::kRealmRecordSchema);
      realm.realm_id = Id('e', r);
      realm.state = "active";
      realm.created_at = at;
      realm.alias = fmt::format("team-{}", r);
      Put(wc + "/admin/realms/" + realm.realm_id + ".json", realm);
    }
    for (int i = 0; i < kRepositories; ++i) {
      repoworker::repositoryRecord repo;
      repo.schema = std::string(repoworker::kRepositoryRecordSchema);
      repo.repo_id = Id('a', i);
      repo.owner_realm_id = Id('e', i % kRealms);
      repo.display_name = fmt::format("Repository {}", i);
      repo.url = "svn+ssh://_torvex-data@files.example.org/repos/" + repo.repo_id;
      repo.state = "active";
      repo.created_at = at;
      Put(wc + "/admin/repositories/" + repo.repo_id + ".json", repo);
      repoworker::RealmGrantRecord grant;
      grant.schema = std::string(repoworker::kRealmGrantSchema);
      grant.repo_id = repo.repo_id;
      grant.owner_realm_id = repo.owner_realm_id;
      // The recipient is the realm after the owner, wrapping at the end: repository 29 belongs to
      // realm 29 and is granted to realm 0. No realm is granted its own repository.
      grant.recipient_realm_id = Id('e', (i + 1) % kRealms);
      // Even repositories are granted read-only and odd ones read-write, 150 of each. The path
      // owner policy goes with write access and stays empty for the rest.
      grant.access = i % 2 == 0 ? "r" : "rw";
      grant.path_owner_policy = grant.access == "rw" ? "first_committer" : "";
      grant.state = "active";
      grant.created_at = at;
      grant.updated_at = at;
      Put(wc + "/admin/grants/" + repo.repo_id + "/" + grant.recipient_realm_id + ".json", grant);
    }
    for (int j = 0; j < kClients; ++j) {
      repoworker::clientInstanceRecord c;
      c.activated_at = at;
      c.client_id = Id('c', j);
      c.created_at = at;
      c.fingerprint = "SHA256:bench";
      c.kind = "desktop";
      c.public_key = "ssh-ed25519 AAAA";
      c.realm_id = Id('e', j % kRealms);
      c.schema = std::string(repoworker::kClientInstanceRecordSchema);
      c.state = "active";
      Put(wc + "/admin/clients/" + c.client_id + ".json", c);
      clientview::View v;
      v.schema = std::string(clientview::kSchema);
      v.server_display_name = "Bench";
      v.client_id = c.client_id;
      v.realm_id = c.realm_id;
      v.generation = 1;
      v.generated_at = at;
      // Every tenth client is read-only, 30 in all. Because the realm is j % 30, these fall
      // together in realms 0, 10 and 20, whose clients are all read-only.
      v.client_role = j % 10 == 0 ? "ro" : "normal";
      Put(wc + "/clients/" + c.client_id + "/view.json", v);
    }
    publisher_.ServiceWC = wc;
    publisher_.DataAuthzFile = dir_ + "/repos-authz";
    // The publisher's clock stands still at the time written into the records, so the passing of
    // time cannot make one rebuild differ from the next.
    publisher_.Now = [at] { return at; };
    // Settle once: from here on every rebuild finds nothing to change.
    base::Result<std::vector<std::string>> first = publisher_.rebuildGrantAuthority();
    if (!first) Die(first.error().text());
    // Listed after the settling rebuild, so files it created are counted as well. The loops above
    // write 1,230 files: 30 realms and 300 each of repositories, grants, clients and views.
    for (const auto& e : std::filesystem::recursive_directory_iterator(wc)) {
      if (e.is_regular_file()) files_.push_back(e.path());
    }
    // The authorization file lies outside the working copy, so the directory walk does not find
    // it.
    files_.push_back(publisher_.DataAuthzFile);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The rebuild returns what it changed. Anything in that list counts as failure, so a run that
  // did real work cannot pass for the unchanged case.
  bool RebuildUnchanged() const {
    base::Result<std::vector<std::string>> changed = publisher_.rebuildGrantAuthority();
    return changed && changed->empty();
  }
  bool ReadEveryFileOnce() const {
    for (const std::string& path : files_) {
      base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
      if (!fd) return false;
      base::Result<std::string> text = base::ReadAll(fd->get(), 1 << 20);
      if (!text) return false;
      // Keeps the compiler from dropping a read whose text is not used.
      benchmark::DoNotOptimize(text);
    }
    return true;
  }
  [[nodiscard]] std::size_t files() const { return files_.size(); }

 private:
  std::string dir_;
  repoworker::ServicePublisher publisher_;
  std::vector<std::string> files_;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Both benchmarks divide by this one value, timed when the first of them asks for it, so their
// ratios can be compared with each other.
double baseline_ns() {
  static const double ns = [] {
    const Fixture& f = fixture();  // built before the clock starts
    return bench::TimeNs([&f] { return f.ReadEveryFileOnce(); });
  }();
  return ns;
}

// Runs the baseline against its own earlier timing: a ratio far from 1 means the machine was not
// steady enough to trust the rebuild's ratio.
void BM_ReadFilesBaseline(benchmark::State& state) {
  const double per =
      bench::MeasureAgainst(state, baseline_ns(), [] { return fixture().ReadEveryFileOnce(); });
  // The measured value is in nanoseconds, so 12,500,000 becomes 12.5. A value that is not positive
  // leaves the counter out.
  if (per > 0) state.counters["ms_per_call"] = per / 1e6;
  state.counters["files"] = static_cast<double>(fixture().files());
}
BENCHMARK(BM_ReadFilesBaseline)->Unit(benchmark::kMillisecond);

void BM_RebuildUnchanged(benchmark::State& state) {
  const double per =
      bench::MeasureAgainst(state, baseline_ns(), [] { return fixture().RebuildUnchanged(); });
  if (per > 0) state.counters["ms_per_call"] = per / 1e6;
}
BENCHMARK(BM_RebuildUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
