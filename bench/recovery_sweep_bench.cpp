// The recovery capability sweep runs before every repository-control
// request: 1,000 unexpired manifests are listed and read each time. The
// baseline is `cat` of the same files in one process.
#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "bench/ratio.hpp"
#include "base/uuid.hpp"
#include "internal/servertool/recovery_cleanup.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace {

using namespace torvex;

// Times one sweep over 1,000 stored recovery manifests against a single cat given all their paths.
// The fixture saves the manifests under one results root and remembers each path. Cat and Sweep
// both reach it through Shared, so they work on the same set.
struct Fixture {
  std::string results;
  std::vector<std::string> files;
  Fixture() {
    results = *base::MakeTempDir("recovery-sweep-bench-");
    const repoworker::RecoveryManifestStore store{results + "/recovery-manifests"};
    // This time lies in the year 2096, so against the system clock that Sweep passes no manifest
    // has expired.
    const base::Time t = base::Time::FromUnix(4'000'000'000);
    for (int i = 0; i < 1000; ++i) {
      repoworker::RecoveryManifest m;
      m.schema = std::string(repoworker::kRecoveryManifestSchema);
      m.operation_id = base::NewRandomUuid()->to_string();
      m.realm_id = base::NewRandomUuid()->to_string();
      m.archives.push_back({base::NewRandomUuid()->to_string(), base::NewRandomUuid()->to_string(),
                            std::string(64, 'a'), 1234});
      m.created_at = t;
      m.download_until = t;
      m.admin_grace_until = t.add(std::chrono::hours(240));
      (void)store.Save(m);
      files.push_back(store.Root + "/" + m.operation_id + ".json");
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

bool Cat() {
  base::Command cmd;
  cmd.path = "/bin/cat";
  cmd.args = Shared().files;
  return cmd.run(base::Background()).has_value();
}

// A removal counts as failure too: it would leave fewer manifests for the next iteration than the
// baseline read.
bool Sweep() {
  auto [removed, err] = servertool::reapRecoveryCapabilities(Shared().results, base::Clock::SystemNow());
  return !err && removed.empty();
}

void BM_SweepThousandManifests(benchmark::State& state) {
  // Static, so repeated calls that settle the iteration count divide by the same baseline.
  static const double baseline = bench::TimeNs(Cat);
  bench::MeasureAgainst(state, baseline, Sweep);
}
BENCHMARK(BM_SweepThousandManifests)->Unit(benchmark::kMillisecond);

}  // namespace
