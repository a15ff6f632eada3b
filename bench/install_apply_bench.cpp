// A first install of the build's release (its programs, the PAM module, the
// sshd fragment; 13 files) by the installer's apply against the same
// `svn cat`s followed by `install -m` and `sync` per file, both from a
// loopback svnserve; also the share of the apply spent holding the storage
// gate exclusively.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"
#include "internal/releaseenvelope/signify.hpp"
#include "internal/serverinstall/svnfetch/svn.hpp"
#include "internal/serverinstall/updater/action_testing.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "tests/harness/release_build.hpp"
#include "tests/harness/release_repository.hpp"

namespace {

using namespace torvex;
using namespace torvex::serverinstall;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each mean is taken over this many installs, and the gate time is divided by it again in
// BM_FirstInstall.
constexpr int kRounds = 3;

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "install_apply_bench: %s\n", err.text().c_str());
  std::exit(1);
}

struct Fixture {
  // Members are destroyed in reverse order, so the daemon's handle goes before the repository and
  // the directory tree it serves.
  std::unique_ptr<e2e::TempTree> tree;
  std::unique_ptr<e2e::ReleaseRepository> repo;
  std::unique_ptr<e2e::Daemon> svnserve;
  std::string url;
  std::vector<e2e::ReleaseFile> files;
  std::string pubkey;
};

Fixture& fixture() {
  // Builds everything once, in dependency order: tree, repository, signing key, signed release,
  // then the daemon that serves it. Any failure ends the process, since both sides of the
  // comparison need the whole chain.
  static Fixture f = [] {
    Fixture f;
    auto tree = e2e::TempTree::Make("install-apply-bench-");
    if (!tree) Die(tree.error());
    f.tree = std::move(*tree);
    auto repo = e2e::ReleaseRepository::Create(f.tree->path());
    if (!repo) Die(repo.error());
    f.repo = std::move(*repo);
    auto key = f.repo->MakeKey("bench");
    if (!key) Die(key.error());
    std::vector<e2e::BuildProgram> programs;
    std::vector<std::string> paths;
    // Splits a colon-separated list: "a:b" gives a and then b. Without a further colon substr
    // takes the rest, and the emptied string ends the loop.
    for (std::string all = TORVEX_PROGRAMS; !all.empty();) {
      const std::size_t colon = all.find(':');
      paths.push_back(all.substr(0, colon));
      all = colon == std::string::npos ? "" : all.substr(colon + 1);
    }
    for (const std::string& p : paths) {
      // Shared objects go below the libexec directory and other programs into the sbin directory,
      // written as variables that Resolve and the installer each expand for their own root.
      programs.push_back({p, std::string(fs::path(p).extension() == ".so" ? "{libexec_dir}/torvex/"
                                                                           : "{sbin_dir}/") +
                                 fs::path(p).filename().string()});
    }
    auto files = e2e::BuildFiles(programs);
    if (!files) Die(files.error());
    // No capacity example: it would plan the host's crontab.
    files->pop_back();
    f.files = *files;
    // Publishes the same list that Baseline walks, so both sides handle the same files. The
    // release ID r1 reappears in Baseline's paths and in Apply's options.
    if (base::Error err = e2e::PublishRelease(*f.repo, *key, {"r1", 1, f.files, {}}, true)) Die(err);
    std::stringstream pub;
    pub << std::ifstream(key->public_key).rdbuf();
    auto canonical = releaseenvelope::CanonicalSignifyPublicKey(pub.str());
    if (!canonical) Die(canonical.error());
    f.pubkey = *canonical;
    // The daemon serves the repository's parent root, so the URL needs the further /release
    // component.
    auto daemon = e2e::StartSvnserve(f.repo->root());
    if (!daemon) Die(daemon.error());
    f.svnserve = std::move(*daemon);
    f.url = "svn://127.0.0.1:" + std::to_string(f.svnserve->port()) + "/release";
    return f;
  }();
  return f;
}

// Expands a leading variable to the layout that Apply configures: {sbin_dir}/tool under /t/host-0
// becomes /t/host-0/sbin/tool. A target without a known variable is still placed below the root
// and not on the host.
std::string Resolve(const std::string& target, const std::string& root) {
  for (const auto& [var, dir] : {std::pair<std::string, std::string>{"{sbin_dir}", "/sbin"},
                                 {"{libexec_dir}", "/libexec"},
                                 {"{sshd_conf_dir}", "/etc/ssh/sshd_config.d"}}) {
    if (target.rfind(var, 0) == 0) return root + dir + target.substr(var.size());
  }
  return root + target;
}

base::Result<std::string> SvnCat(const std::string& path) {
  base::Command cmd;
  cmd.path = "/usr/bin/svn";
  cmd.args = {"cat", "--non-interactive", "--no-auth-cache", fixture().url + "/" + path};
  cmd.env = base::CurrentEnvironment();
  cmd.stdout_to = base::Output::Capture(std::size_t{1} << 30);
  cmd.stderr_to = base::Output::Capture(1 << 16);
  auto r = cmd.run(base::Background());
  // Two failures are kept apart: the command could not be run at all, or it ran and its result
  // carries an error.
  if (!r) return base::Fail(r.error());
  if (base::Error err = r->error()) return base::Fail(err);
  return std::move(r->stdout_data);
}

base::Error Tool(const std::string& path, std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = base::CurrentEnvironment();
  auto r = cmd.run(base::Background());
  if (!r) return r.error();
  return r->error();
}

// The same documents and payloads fetched, each payload put in place with
// install -m and flushed with sync.
void Baseline(const std::string& root) {
  // The documents and their signatures are fetched and dropped. The baseline pays for their
  // transfer but not for checking them, so that check shows up in the apply's ratio.
  for (const char* doc : {"channels/stable.json", "channels/stable.json.sig",
                          "releases/r1/linux-amd64/manifest.json", "releases/r1/linux-amd64/manifest.json.sig"}) {
    if (auto got = SvnCat(doc); !got) Die(got.error());
  }
  for (const e2e::ReleaseFile& f : fixture().files) {
    auto bytes = SvnCat("releases/r1/linux-amd64/" + f.source);
    if (!bytes) Die(bytes.error());
    const std::string tmp = root + "/fetched";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before install reads it. One scratch file serves all payloads, hence the truncation.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << *bytes;
    const std::string target = Resolve(f.target, root);
    fs::create_directories(fs::path(target).parent_path());
    if (base::Error err = Tool("/usr/bin/install", {"-m", f.mode, "--", tmp, target})) Die(err);
    // Without arguments sync flushes every filesystem, so other unwritten data on the machine is
    // part of this cost too.
    if (base::Error err = Tool("/usr/bin/sync", {})) Die(err);
  }
}

// Summed by the checkpoint callback over all rounds; BM_FirstInstall resets it before the measured
// applies.
double gate_ns = 0;

void Apply(const std::string& root) {
  auto cfg = std::make_shared<config::Config>();
  cfg->RepoURL = fixture().url;
  cfg->SVNPath = "/usr/bin/svn";
  cfg->SignifyPubkey = fixture().pubkey;
  // Every directory the installer is configured with lies under this round's root, which keeps the
  // rounds independent and makes each apply a first install.
  cfg->SbinDir = root + "/sbin";
  cfg->LibexecDir = root + "/libexec";
  cfg->SysconfDir = root + "/etc/torvex";
  cfg->SSHDConfDir = root + "/etc/ssh/sshd_config.d";
  cfg->SSHKeysDir = root + "/etc/ssh";
  cfg->StateDir = root + "/var/install-state";
  cfg->StageDir = root + "/var/install-stage";
  cfg->BackupDir = root + "/var/install-backup";
  cfg->LockPath = root + "/var/install.lock";
  // The gate is taken on an activation root of its own.
  fs::create_directories(root + "/activation");
  fs::permissions(root + "/activation", fs::perms::owner_all);
  fs::create_directories(cfg->SysconfDir);
  // Names the activation root made above. The stream is a temporary, so the file is complete on
  // disk before the apply starts.
  std::ofstream(cfg->SysconfDir + "/server.json")
      << "{\"activation\":{\"root\":\"" << root << "/activation\"}}";
  auto fetcher = std::make_shared<svnfetch::SVN>();
  fetcher->Program = cfg->SVNPath;
  fetcher->RepoURL = cfg->RepoURL;
  std::ostringstream out;
  std::istringstream in;
  updater::Runner runner = updater::NewRunner(
      cfg, fetcher, std::make_shared<updater::testing::FakeBackend>(), out, in);
  Clock::time_point entered;
  // The hook is a global that the installer calls with step names. The span from install-admitted
  // to install-done is added up as the time the gate is held.
  updater::installCheckpoint = [&](std::string_view name) {
    if (name == "install-admitted") entered = Clock::now();
    if (name == "install-done") gate_ns += std::chrono::duration<double, std::nano>(Clock::now() - entered).count();
  };
  updater::Options options;
  options.ReleaseID = "r1";
  options.Yes = true;
  if (base::Error err = runner.Apply(base::Background(), options)) Die(err);
  // The hook holds a reference to this call's local start time, so it must be cleared before the
  // function returns and that variable is gone.
  updater::installCheckpoint = nullptr;
}

template <class Op>
double Mean(Op op) {
  double total = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string root = fixture().tree->path() + "/host-" + std::to_string(i);
    // Each round starts from an empty root, and the clearing before and after stays outside the
    // timed part. Baseline and Apply reuse the same names in turn.
    fs::remove_all(root);
    fs::create_directories(root);
    const auto start = Clock::now();
    op(root);
    total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    fs::remove_all(root);
  }
  return total / kRounds;
}

void BM_FirstInstall(benchmark::State& state) {
  // Builds the release and starts the daemon now; otherwise the first baseline round would include
  // that work.
  fixture();
  const double baseline = Mean(Baseline);
  double apply = 0;
  gate_ns = 0;
  for (auto _ : state) apply = Mean(Apply);
  // Brings the sum down to one install: 90 ms gathered over three rounds of one iteration is 30
  // ms, and against an apply of 120 ms the share is 0.25.
  const double gate = gate_ns / kRounds / static_cast<double>(state.iterations());
  state.counters["x_baseline"] = apply / baseline;
  state.counters["gate_share"] = gate / apply;
  std::printf("first install of %zu files: svn cat + install -m + sync %.1f ms, apply %.1f ms, ratio %.2f; "
              "exclusive gate held %.1f ms (%.0f%% of the apply)\n",
              fixture().files.size(), baseline / 1e6, apply / 1e6, apply / baseline, gate / 1e6,
              100 * gate / apply);
}
// Much of the work happens in child processes and in waiting for the disk, which this process's
// CPU time would miss, so wall time is used. One iteration already holds kRounds installs.
BENCHMARK(BM_FirstInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
