// The client session entry's costs a client feels: a whole
// "torvex-proof/v1" request (the process, the configuration load, the
// lock and the receipt written durably) against starting /bin/true;
// SessionAllowed, which a supervisor asks every second of a session,
// against reading the activation record whole; and an svn export of a
// large file through the supervised session against svnserve -t on the
// same tunnel. Each reports "x_baseline". The revocation benchmark reports
// the median time from the revocation byte to the report line.
//
// The entry reads /etc/torvex/server.json: the benchmark runs in a private
// mount namespace (as root) with its fixture bound there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "bench/ratio.hpp"
#include "bench/server_file.hpp"
#include "pkg/activation/manager.hpp"

namespace {

namespace activation = torvex::activation;
namespace base = torvex::base;
namespace bench = torvex::bench;
namespace fs = std::filesystem;

constexpr const char* kEntry = TORVEX_CLIENT_ENTRY_PATH;
constexpr const char* kOperation = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kClient = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kRealm = "bbbbbbbb-0000-4000-8000-000000000001";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Creates missing parent directories first. The mode takes effect only when the open creates the
// file; an existing file is truncated and keeps its old mode.
void Write(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd || base::WriteAll(fd->get(), text)) Die("write " + path);
}

class Fixture {
 public:
  // The order matters: the configuration must be on disk before its directory is bound over
  // /etc/torvex, and the activation record must be there before an entry process is started to
  // look it up.
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("client-entry-bench-");
    if (!dir) Die(dir.error().text());
    d_ = *dir;
    const std::string act = d_ + "/act";
    Write(d_ + "/etc/server.json",
          bench::ServerFileText(d_, std::string(kEntry)),
          0644);

    base::Result<activation::Manager> m = activation::New(nullptr, Config(act));
    if (!m) Die(m.error().text());
    manager_.emplace(*std::move(m));
    activation::Record r;
    r.schema = activation::kRecordSchema;
    // The same operation and client IDs are later passed on the entry's command line and to
    // SessionAllowed, so both look up this one record.
    r.operation_id = kOperation;
    r.deploy_request_id = kOperation;
    r.client_id = kClient;
    r.realm_id = kRealm;
    r.installation_public_key = "ssh-ed25519 AAAA bench";
    r.installation_fingerprint = "SHA256:bench";
    r.state = activation::kStateStaged;
    r.created_at = base::Clock::SystemNow();
    // Expiry is counted from the creation time just taken, which leaves a full day and keeps the
    // record current for the whole run.
    r.expires_at = r.created_at.add(std::chrono::hours(24));
    record_ = manager_->recordPath(kOperation);
    if (base::Error err = activation::atomicWriteJSON(record_, r, 0600)) Die(err.text());
    // A refused namespace is remembered and is not fatal: the benchmarks that only use the manager
    // or /bin/true still run without root, and the others skip themselves.
    private_namespace_ = EnterNamespace();
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(d_, ec);
  }

  [[nodiscard]] const activation::Manager& manager() const { return *manager_; }
  [[nodiscard]] const std::string& record() const { return record_; }
  [[nodiscard]] bool private_namespace() const { return private_namespace_; }
  [[nodiscard]] const std::string& dir() const { return d_; }

 private:
  static activation::Config Config(const std::string& act) {
    activation::Config c;
    // The root is the act directory under the fixture, where RevokeToReport later looks for the
    // session's lease.
    c.Root = act;
    c.ServerDisplayName = "Bench";
    c.AuthorizedKeysFile = act + "/authorized_keys";
    c.AuthzFile = act + "/authz";
    c.ServiceWorkingCopy = act + "/wc";
    c.ServiceRepository = act + "/repo";
    c.RepositoryName = "service";
    c.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    c.SVNBinary = "/usr/bin/svn";
    c.SVNServeBinary = "/usr/bin/svnserve";
    return c;
  }

  // This process and its children get /etc/torvex = <dir>/etc; /etc gets
  // an overlay first, so that the mount point exists there only.
  bool EnterNamespace() const {
    // Unsharing the mount namespace needs privilege. It changes the calling thread and the
    // processes started from it afterwards, so it has to happen before the first entry is run.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    // Where the host's root mount is shared, mounts made here would otherwise propagate back out
    // of the new namespace. Making the whole tree private, recursively, stops that.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(d_ + "/ns/upper");
    // Overlayfs wants its work directory empty and on the same filesystem as the upper one, so
    // both are made side by side in the fixture's directory.
    fs::create_directories(d_ + "/ns/work");
    const std::string options =
        "lowerdir=/etc,upperdir=" + d_ + "/ns/upper,workdir=" + d_ + "/ns/work";
    // This must precede the creation of /etc/torvex below: with the overlay in place the new
    // directory lands in ns/upper and the host's /etc is left as it was.
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
    fs::create_directories("/etc/torvex");
    return ::mount((d_ + "/etc").c_str(), "/etc/torvex", nullptr, MS_BIND, nullptr) == 0;
  }

  std::string d_;
  std::string record_;
  std::optional<activation::Manager> manager_;
  bool private_namespace_ = false;
};

const Fixture& fixture() {
  // Built on first use. SessionFixture calls this from its own constructor, so this object is
  // complete first and is destroyed last, after the session fixture that uses its directory.
  static const Fixture f;
  return f;
}

// True only if the program ran and exited with 0. A program that exits with another code has its
// captured error output printed; one that could not be run returns false without a message.
bool Run(const std::string& path, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = env;
  cmd.stderr_to = base::Output::Capture(4096);
  base::Result<base::CommandResult> r = cmd.run(base::Background());
  if (r && r->state.exit_code != 0) std::fprintf(stderr, "%s", r->stderr_data.c_str());
  return r && r->state.exit_code == 0;
}

bool True() { return Run("/bin/true", {}, {}); }

bool Proof() {
  // The request travels as it does under an sshd forced command: the arguments are fixed by the
  // server side and the client's wish arrives in SSH_ORIGINAL_COMMAND.
  return Run(kEntry, {kOperation, kClient}, {"SSH_ORIGINAL_COMMAND=torvex-proof/v1"});
}

bool ReadRecord() { return activation::readStoreFile(fixture().record()).has_value(); }

// Measured against itself, so the ratio should lie near 1 and its distance from 1 shows the noise
// in the other ratios.
void BM_True(benchmark::State& state) { bench::MeasureAgainst(state, bench::TimeNs(True), True); }
BENCHMARK(BM_True)->Unit(benchmark::kMicrosecond);

void BM_EntryProof(benchmark::State& state) {
  if (!fixture().private_namespace()) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  // The cost of starting a trivial process is the floor here, since each proof request is a new
  // process too. It is timed once for all calls of this function.
  static const double baseline = bench::TimeNs(True);
  bench::MeasureAgainst(state, baseline, Proof);
}
BENCHMARK(BM_EntryProof)->Unit(benchmark::kMicrosecond);

void BM_ReadRecord(benchmark::State& state) {
  bench::MeasureAgainst(state, bench::TimeNs(ReadRecord), ReadRecord);
}
BENCHMARK(BM_ReadRecord);

void BM_SessionAllowed(benchmark::State& state) {
  static const double baseline = bench::TimeNs(ReadRecord);
  const activation::Manager& m = fixture().manager();
  // Asked in this process through the manager, so no process start is part of the figure, just as
  // none is part of the record read it is compared with.
  bench::MeasureAgainst(state, baseline, [&] { return m.SessionAllowed(kOperation, kClient); });
}
BENCHMARK(BM_SessionAllowed);

// The service repository with one large file, served by the supervised
// session (the entry's default login reaches it) and by svnserve -t.
constexpr std::size_t kLargeFile = 32u << 20;

class SessionFixture {
 public:
  // Creates the repository, imports the file and then writes the two tunnel scripts. Any failing
  // step aborts, since an export from a half-built repository would measure nothing useful.
  SessionFixture() {
    const std::string d = fixture().dir();
    repo_ = d + "/repo";
    if (!Run("/usr/bin/svnadmin", {"create", repo_}, {})) Die("svnadmin create");
    // Random bytes do not compress, so svn cannot shrink the transfer and close to the full 32 MiB
    // crosses the tunnel.
    base::Result<std::string> bytes = base::RandomBytes(kLargeFile);
    if (!bytes) Die(bytes.error().text());
    // The import directory holds this one file, which puts it at the repository root as
    // /large.bin, the path that Export asks for.
    Write(d + "/import/large.bin", *bytes, 0644);
    if (!Run("/usr/bin/svn", {"import", "-q", "-m", "large", d + "/import", "file://" + repo_},
             {})) {
      Die("svn import");
    }
    // svn ends its tunnel with SIGTERM, as sshd never ends a forced
    // command: the shell takes it, and the session ends on its closed input
    // as it does behind sshd. Both tunnels have the shell.
    supervised_ = d + "/tunnel-supervised";
    // env -i leaves the entry with SSH_ORIGINAL_COMMAND as its only variable. The script ignores
    // the arguments svn adds to a tunnel command, so the host name in the URL has no effect.
    Write(supervised_,
          "#!/bin/sh\nenv -i 'SSH_ORIGINAL_COMMAND=svnserve -t' " + std::string(kEntry) + " " +
              kOperation + " " + kClient + "\n",
          0755);
    direct_ = d + "/tunnel-direct";
    // With -r the repository itself becomes the root of the served tree, so the same URL path
    // resolves here and through the supervised session.
    Write(direct_,
          "#!/bin/sh\n/usr/bin/svnserve -t --tunnel-user=" + std::string(kClient) + " -r " +
              repo_ + "\n",
          0755);
  }

  // svn export of the large file through the tunnel script.
  [[nodiscard]] bool Export(const std::string& tunnel) const {
    const std::string out = fixture().dir() + "/export.bin";
    std::error_code ec;
    // svn export refuses to write over an existing file unless forced, so the result of the run
    // before has to go first.
    fs::remove(out, ec);
    return Run("/usr/bin/svn",
               {"export", "-q", "--non-interactive", "--config-dir", fixture().dir() + "/svn-config",
                "--config-option", "config:tunnels:tvx=" + tunnel, "svn+tvx://bench/large.bin",
                out},
               {"PATH=/usr/bin:/bin"});
  }
  [[nodiscard]] const std::string& supervised() const { return supervised_; }
  [[nodiscard]] const std::string& direct() const { return direct_; }

 private:
  std::string repo_;
  std::string supervised_;
  std::string direct_;
};

const SessionFixture& sessions() {
  static const SessionFixture f;
  return f;
}

// Runs the operation a fixed number of times and divides the total, so five exports in 2 s give
// 400,000,000 ns. The first failure ends it with 0, the value BM_ExportDirect passes for having no
// baseline.
double MeanNs(int runs, const std::function<bool()>& op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!op()) return 0;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

void BM_ExportDirect(benchmark::State& state) {
  if (!fixture().private_namespace()) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  const SessionFixture& f = sessions();
  // The direct export is the reference itself, so it is given 0 in place of a baseline.
  bench::MeasureAgainst(state, 0, [&] { return f.Export(f.direct()); });
}
BENCHMARK(BM_ExportDirect)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ExportSupervised(benchmark::State& state) {
  if (!fixture().private_namespace()) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  const SessionFixture& f = sessions();
  // Five direct exports, as many as the benchmark's own iterations, are averaged once before the
  // supervised ones start.
  static const double baseline = MeanNs(5, [&] { return f.Export(f.direct()); });
  bench::MeasureAgainst(state, baseline, [&] { return f.Export(f.supervised()); });
}
BENCHMARK(BM_ExportSupervised)->Iterations(5)->Unit(benchmark::kMillisecond);

// One held session revoked: the time from writing the byte into its lease
// to the report line on the session's error output.
std::optional<double> RevokeToReport() {
  base::Result<base::Pipe> in = base::MakePipe();
  base::Result<base::Pipe> out = base::MakePipe();
  base::Result<base::Pipe> err = base::MakePipe();
  if (!in || !out || !err) return std::nullopt;
  base::Command cmd;
  cmd.path = kEntry;
  cmd.args = {kOperation, kClient};
  cmd.env = {"SSH_ORIGINAL_COMMAND=svnserve -t"};
  cmd.stdin_from = base::Input::FromFd(in->read.get());
  cmd.stdout_to = base::Output::ToFd(out->write.get());
  cmd.stderr_to = base::Output::ToFd(err->write.get());
  base::Result<base::Process> session = cmd.start(base::Background());
  if (!session) return std::nullopt;
  (void)in->read.close();
  (void)out->write.close();
  (void)err->write.close();
  char greeting = 0;
  std::optional<double> ms;
  // Waits for the first byte of the server's greeting, which shows that the session is up. The
  // parent has closed its copies of the child's pipe ends, so a session that dies early gives end
  // of file here and not an endless wait.
  if (::read(out->read.get(), &greeting, 1) == 1) {
    const std::string leases = fixture().dir() + "/act/sessions";
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(leases);
    // The lease is found by being the only entry. With none or several there is no telling which
    // one to revoke, and the call reports no result.
    if (entries && entries->size() == 1) {
      // Opening a FIFO for writing blocks until there is a reader; with O_NONBLOCK it fails at
      // once if the session is not listening.
      base::Result<base::Fd> fifo = base::OpenFile(
          leases + "/" + (*entries)[0].name + "/revoke.fifo", O_WRONLY | O_NONBLOCK);
      // Started after the lease is found and opened, so the lookup is not counted.
      const auto start = std::chrono::steady_clock::now();
      if (fifo && ::write(fifo->get(), "R", 1) == 1) {
        std::string seen;
        char buf[256];
        ssize_t n = 0;
        // The report may arrive in pieces and after other output, so the text is accumulated and
        // searched as a whole. The loop also ends at end of file or on a read error.
        while (seen.find("TORVEX-SESSION-ENDED") == std::string::npos &&
               (n = ::read(err->read.get(), buf, sizeof buf)) > 0) {
          seen.append(buf, static_cast<std::size_t>(n));
        }
        // A session that ended for another reason does not count as a revocation and yields no
        // time.
        if (seen.find("TORVEX-SESSION-ENDED: revoked") != std::string::npos) {
          ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
        }
      }
    }
  }
  (void)in->write.close();
  (void)session->wait();
  // The input is closed and the session waited for by now, so one call's session is over before
  // the next call looks for its single lease.
  return ms;
}

// The framework's own time covers the whole session from start to exit; median_ms holds just the
// span from the byte to the report. The repository is built before the loop so that its cost
// enters neither.
void BM_RevokeToReport(benchmark::State& state) {
  if (!fixture().private_namespace()) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  (void)sessions();
  std::vector<double> times;
  for (auto _ : state) {
    std::optional<double> ms = RevokeToReport();
    if (!ms) {
      state.SkipWithError("revoked session did not report");
      return;
    }
    times.push_back(*ms);
  }
  std::sort(times.begin(), times.end());
  // With the 15 iterations set below this is times[7], the eighth of the sorted values. A failed
  // round returns earlier, so the vector is not empty here.
  state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_RevokeToReport)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
