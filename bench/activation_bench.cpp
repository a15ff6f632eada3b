// The activation store's two hot paths against reading the same record
// files whole: RecordProof, which every client request runs (lock, one
// record read, one receipt written durably), and renderAccessLocked over a
// thousand records (every record read and both access files written). Each
// reports "x_baseline", its time over the baseline's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "bench/ratio.hpp"
#include "pkg/activation/manager.hpp"

namespace {

namespace activation = torvex::activation;
namespace base = torvex::base;
namespace bench = torvex::bench;

constexpr int kRecords = 1000;

// Id(1, 'a') gives aaaaaaaa-0000-4000-8000-000000000001. The family letter keeps the operation,
// request, client and realm ids of one record apart, and the benchmarks rebuild ids from the same
// numbers.
std::string Id(int n, char family) {
  return fmt::format("{0}{0}{0}{0}{0}{0}{0}{0}-0000-4000-8000-{1:012d}", family, n);
}

// The fixture is built inside a static initializer with no benchmark state at hand, so a set-up
// failure ends the process.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Sets up one store for all the benchmarks: the manager comes first because it names the path of
// each record, then the records are written straight to those paths.
class Fixture {
 public:
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("activation-bench-");
    if (!dir) Die(dir.error().text());
    dir_ = *dir;
    activation::Config c;
    c.Root = dir_ + "/act";
    c.ServerDisplayName = "Bench";
    c.AuthorizedKeysFile = c.Root + "/authorized_keys";
    c.AuthzFile = c.Root + "/authz";
    c.ServiceWorkingCopy = dir_ + "/wc";
    c.ServiceRepository = dir_ + "/repo";
    c.RepositoryName = "service";
    c.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    c.SVNBinary = "/usr/bin/svn";
    c.SVNServeBinary = "/usr/bin/svnserve";
    base::Result<activation::Manager> m = activation::New(nullptr, c);
    if (!m) Die(m.error().text());
    manager_.emplace(*std::move(m));

    // One real key pair serves all the records; only its public line is read back and stored.
    base::Command keygen;
    keygen.path = "/usr/bin/ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", dir_ + "/key"};
    keygen.env = {"PATH=/usr/bin:/bin"};
    base::Result<base::CommandResult> made = keygen.run(base::Background());
    if (!made || made->state.exit_code != 0) Die("ssh-keygen failed");
    base::Result<std::string> pub = Read(dir_ + "/key.pub");
    if (!pub) Die(pub.error().text());
    const std::string key(base::TrimSpace(*pub));

    const base::Time now = base::Clock::SystemNow();
    for (int n = 0; n < kRecords; ++n) {
      activation::Record r;
      r.schema = activation::kRecordSchema;
      r.operation_id = Id(n, 'a');
      r.deploy_request_id = Id(n, 'd');
      r.client_id = Id(n, 'c');
      // 1000 records over 50 realms, so 20 records share each realm.
      r.realm_id = Id(n % 50, 'b');
      r.installation_public_key = key;
      r.installation_fingerprint = "SHA256:bench";
      // Even numbers are active and odd ones staged. The proof benchmarks rely on this: they use
      // record 1 as the staged client and record 0 as the active one.
      r.state = n % 2 == 0 ? "active" : "staged";
      r.created_at = now;
      // The expiry lies a day ahead, well past the length of a run.
      r.expires_at = now.add(std::chrono::hours(24));
      const std::string path = manager_->recordPath(r.operation_id);
      if (base::Error err = activation::atomicWriteJSON(path, r, 0600)) Die(err.text());
      paths_.push_back(path);
    }
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Static, so the constructor can read the public key with it before the object is complete, and
  // the baselines use the same read.
  static base::Result<std::string> Read(const std::string& path) {
    base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
    if (!fd) return base::Fail(fd.error());
    return base::ReadAll(fd->get(), 65537);
  }

  [[nodiscard]] const activation::Manager& manager() const { return *manager_; }
  [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::string dir_;
  std::optional<activation::Manager> manager_;
  std::vector<std::string> paths_;
};

// Built on first use and kept until the process exits, so the records are written once however
// many benchmarks run.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Record 1 is the same staged record that BM_RecordProof works on.
bool ReadOne() { return Fixture::Read(fixture().paths()[1]).has_value(); }

bool ReadAllRecords() {
  for (const std::string& path : fixture().paths()) {
    if (!Fixture::Read(path)) return false;
  }
  return true;
}

// The baseline measured against itself: its ratio should lie near 1, and the distance from 1 shows
// the noise in the other ratios.
void BM_ReadOneRecord(benchmark::State& state) {
  bench::MeasureAgainst(state, bench::TimeNs(ReadOne), ReadOne);
}
BENCHMARK(BM_ReadOneRecord);

// A staged client's proof: the receipt is written (and flushed) each time.
void BM_RecordProof(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps one baseline for all those calls.
  static const double baseline = bench::TimeNs(ReadOne);
  const activation::Manager& m = fixture().manager();
  bench::MeasureAgainst(state, baseline, [&] {
    // The operation and client ids carry the same number, so they belong to one record, and 1 is
    // odd, hence staged.
    base::Error err = m.RecordProof(Id(1, 'a'), Id(1, 'c'));
    if (err) std::fprintf(stderr, "RecordProof: %s\n", err.text().c_str());
    return err.ok();
  });
}
BENCHMARK(BM_RecordProof);

// An active client's login: judged, nothing written.
void BM_RecordProofActive(benchmark::State& state) {
  static const double baseline = bench::TimeNs(ReadOne);
  const activation::Manager& m = fixture().manager();
  // Record 0 is even, hence active.
  bench::MeasureAgainst(state, baseline,
                        [&] { return m.RecordProof(Id(0, 'a'), Id(0, 'c')).ok(); });
}
BENCHMARK(BM_RecordProofActive);

void BM_ReadThousandRecords(benchmark::State& state) {
  bench::MeasureAgainst(state, bench::TimeNs(ReadAllRecords), ReadAllRecords);
}
BENCHMARK(BM_ReadThousandRecords)->Unit(benchmark::kMillisecond);

void BM_RenderAccess(benchmark::State& state) {
  static const double baseline = bench::TimeNs(ReadAllRecords);
  const activation::Manager& m = fixture().manager();
  bench::MeasureAgainst(state, baseline, [&] {
    // The render is called with the store lock held, so the time measured includes taking and
    // releasing the lock.
    base::Error err = m.withStoreLock([&] { return m.renderAccessLocked(); });
    if (err) std::fprintf(stderr, "render: %s\n", err.text().c_str());
    return err.ok();
  });
}
BENCHMARK(BM_RenderAccess)->Unit(benchmark::kMillisecond);

}  // namespace
