// Path ownership on a generated history of 3,000 revisions (files added,
// modified, moved, copied and deleted, with directory moves and copies):
// ParseLog plus Replay, and the whole Snapshot of the path owners, each
// against `svn log --xml -v` of that history in the same run. The counter
// "x_baseline" is the ratio; replay throughput is printed in nodes per
// second (changed paths replayed). TORVEX_BENCH_LONG_HISTORY=1 adds the same
// for 30,000 revisions (loading that history takes some minutes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/command.hpp"
#include "base/files.hpp"
#include "pkg/pathownership/log.hpp"
#include "pkg/pathownership/replay.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/path_ownership.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace po = torvex::pathownership;
namespace rw = torvex::repoworker;
using clock_type = std::chrono::steady_clock;

// Serves as the repository's directory name, the repo_id and file name of its record, and the
// argument to Snapshot; these have to agree for the records to describe the loaded repository.
constexpr const char* kRepo = "3f1c2b7a-3333-4a5b-9c8d-0123456789ab";
constexpr const char* kRealm = "a0000000-0000-4000-8000-000000000001";

// The number after K or V is the byte length of the line that follows: svn:author has 10 bytes,
// the date 27. Only the author varies, so only its length is computed. For "admin" the block is 82
// bytes long, including the closing PROPS-END line.
std::string Props(const std::string& author) {
  return "K 10\nsvn:author\nV " + std::to_string(author.size()) + "\n" + author +
         "\nK 8\nsvn:date\nV 27\n2026-01-01T00:00:00.000000Z\nPROPS-END\n";
}

std::string Revision(int n, const std::string& author, const std::string& nodes) {
  // The block is built first because its size goes into the headers ahead of it. A revision record
  // has no text, so both lengths are the same number.
  const std::string props = Props(author);
  return "Revision-number: " + std::to_string(n) + "\nProp-content-length: " +
         std::to_string(props.size()) + "\nContent-length: " + std::to_string(props.size()) +
         "\n\n" + props + "\n" + nodes;
}

// The fixed lengths match the fixed body: "PROPS-END" with its newline is 10 bytes, "x" with its
// newline is 2, together 12. Changing the body means changing all three headers.
std::string AddFile(const std::string& path) {
  return "Node-path: " + path +
         "\nNode-kind: file\nNode-action: add\nProp-content-length: 10\nText-content-length: "
         "2\nContent-length: 12\n\nPROPS-END\nx\n\n";
}
std::string AddDir(const std::string& path) {
  return "Node-path: " + path +
         "\nNode-kind: dir\nNode-action: add\nProp-content-length: 10\nContent-length: "
         "10\n\nPROPS-END\n\n";
}
// No content or length headers are written, so the node takes its content from the source path as
// it stood in revision rev. That revision must already hold the path, which is why Dump passes r -
// 1.
std::string Copy(const std::string& path, const std::string& kind, int rev,
                 const std::string& from) {
  return "Node-path: " + path + "\nNode-kind: " + kind +
         "\nNode-action: add\nNode-copyfrom-rev: " + std::to_string(rev) +
         "\nNode-copyfrom-path: " + from + "\n\n";
}
std::string Delete(const std::string& path) {
  return "Node-path: " + path + "\nNode-action: delete\n\n";
}

// Every tenth revision makes a directory of five files; the others move a
// directory, copy one, or add, move and delete single files.
std::string Dump(int revisions) {
  std::string out = "SVN-fs-dump-format-version: 2\n\n";
  const std::string props0 = "K 8\nsvn:date\nV 27\n2026-01-01T00:00:00.000000Z\nPROPS-END\n";
  out += "Revision-number: 0\nProp-content-length: " + std::to_string(props0.size()) +
         "\nContent-length: " + std::to_string(props0.size()) + "\n\n" + props0 + "\n";
  int dirs = 0;
  for (int r = 1; r <= revisions; ++r) {
    std::string nodes;
    // Every third revision is written by the client that BM_Ownership records under the same id,
    // the rest by "admin". Changing the id here without changing client.client_id would leave
    // these revisions without a matching client record.
    const std::string author = r % 3 == 0 ? "c0000000-0000-4000-8000-00000000000b" : "admin";
    // The first ten revisions show the cycle: 1 adds d0 with f0 to f4, 2 moves d0 to d0m, 3 copies
    // d0m to d0mc, 5 adds loose5, 6 moves it to moved6, 7 deletes that, and 4, 8, 9 and 10 add one
    // extra file each. That makes 17 nodes per ten revisions, or 5,100 for 3,000.
    if (r % 10 == 1) {
      const std::string d = "d" + std::to_string(dirs++);
      nodes += AddDir(d);
      for (int f = 0; f < 5; ++f) nodes += AddFile(d + "/f" + std::to_string(f));
    } else if (r % 10 == 2 && dirs > 0) {
      const std::string d = "d" + std::to_string(dirs - 1);
      // A move is a copy plus a delete in one revision. The copy reads from r - 1, where the
      // source still exists.
      nodes += Copy(d + "m", "dir", r - 1, d) + Delete(d);
    } else if (r % 10 == 3 && dirs > 0) {
      const std::string d = "d" + std::to_string(dirs - 1) + "m";
      nodes += Copy(d + "c", "dir", r - 1, d);
    } else if (r % 10 == 5) {
      nodes += AddFile("loose" + std::to_string(r));
    } else if (r % 10 == 6) {
      nodes += Copy("moved" + std::to_string(r), "file", r - 1, "loose" + std::to_string(r - 1)) +
               Delete("loose" + std::to_string(r - 1));
    } else if (r % 10 == 7) {
      nodes += Delete("moved" + std::to_string(r - 1));
    } else {
      nodes += AddFile("extra" + std::to_string(r));
    }
    out += Revision(r, author, nodes);
  }
  return out;
}

// Returns the exit code, or -1 if the command gave no result, so callers can treat anything but 0
// as failure. A null out drops the captured output. The capture limit is 256 MiB, since the
// verbose log of a long history is large.
int Run(const std::string& path, const std::vector<std::string>& args, const std::string& in,
        std::string* out) {
  torvex::base::Command cmd;
  cmd.path = path;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C"};
  cmd.stdin_from = torvex::base::Input::Bytes(in);
  cmd.stdout_to = torvex::base::Output::Capture(256 << 20);
  torvex::base::Result<torvex::base::CommandResult> r = cmd.run(torvex::base::Background());
  if (!r) return -1;
  if (out) *out = r->stdout_data;
  return r->state.exit_code;
}

double Seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

void BM_Ownership(benchmark::State& state) {
  const int revisions = static_cast<int>(state.range(0));
  torvex::base::Result<std::string> dir = torvex::base::MakeTempDir("ownership-bench-");
  if (!dir) {
    state.SkipWithError("temp dir");
    return;
  }
  const std::string repos = *dir + "/repos";
  const std::string repo = repos + "/" + kRepo;
  fs::create_directories(repos);
  // The load may skip flushing to disk because the repository is thrown away at the end; this
  // shortens the set-up, which is not timed.
  if (Run("/usr/bin/svnadmin", {"create", repo}, "", nullptr) != 0 ||
      Run("/usr/bin/svnadmin", {"load", "-q", "--no-flush-to-disk", repo}, Dump(revisions),
          nullptr) != 0) {
    state.SkipWithError("svnadmin load failed");
    return;
  }
  // The service records the snapshot resolves owners from.
  rw::repositoryRecord record;
  record.schema = "torvex.repository/v1";
  record.repo_id = kRepo;
  record.owner_realm_id = kRealm;
  record.display_name = "Bench";
  record.url = "svn+ssh://host/" + std::string(kRepo);
  record.state = "active";
  rw::realmRecord realm;
  realm.schema = "torvex.realm/v1";
  realm.realm_id = kRealm;
  realm.state = "active";
  rw::clientInstanceRecord client;
  client.schema = "torvex.client-instance/v1";
  client.client_id = "c0000000-0000-4000-8000-00000000000b";
  client.realm_id = kRealm;
  client.state = "active";
  const std::string wc = *dir + "/wc";
  // atomicJSON gives a value that tests true on failure, so the chain stops at the first record
  // that could not be written.
  if (rw::atomicJSON(wc + "/admin/repositories/" + kRepo + ".json", record) ||
      rw::atomicJSON(wc + "/admin/realms/" + kRealm + ".json", realm) ||
      rw::atomicJSON(wc + "/admin/clients/" + client.client_id + ".json", client)) {
    state.SkipWithError("records");
    return;
  }
  const rw::SVNPathOwners owners("/usr/bin/svn", repos, wc);
  const std::string url = "file://" + repo;
  // svn log lists the newest revision first by default; the explicit range asks for 1 up to the
  // last, in the order the history was made.
  const std::vector<std::string> log_args = {"log", "--xml", "-v", "-r",
                                             "1:" + std::to_string(revisions), url};

  // The three times are sums over all iterations and n counts the completed ones, so ratios can
  // divide sums directly while the printed seconds are divided by n.
  double baseline = 0, replay = 0, snapshot = 0;
  std::size_t nodes = 0;
  int n = 0;
  for (auto _ : state) {
    std::string xml;
    auto start = clock_type::now();
    if (Run("/usr/bin/svn", log_args, "", &xml) != 0) {
      state.SkipWithError("svn log failed");
      break;
    }
    baseline += Seconds(start);

    start = clock_type::now();
    torvex::base::Result<std::vector<po::Revision>> log = po::ParseLog(xml);
    // A parse error is carried over into the Snapshot result, so the one check of snap covers both
    // steps. It also makes *log valid in the count below.
    torvex::base::Result<po::Snapshot> snap =
        log ? po::Replay(torvex::base::Background(), "bench", revisions, *log)
            : torvex::base::Result<po::Snapshot>(torvex::base::Fail(log.error()));
    replay += Seconds(start);
    if (!snap) {
      state.SkipWithError(snap.error().text().c_str());
      break;
    }
    // Reset in each iteration, so it holds the changed paths of a single replay. The throughput
    // multiplies it by n because replay is a sum: 5,100 nodes over three iterations are 15,300.
    nodes = 0;
    for (const po::Revision& r : *log) nodes += r.Changes.size();

    start = clock_type::now();
    torvex::base::Result<po::Snapshot> whole = owners.Snapshot(torvex::base::Background(), kRepo);
    snapshot += Seconds(start);
    if (!whole) {
      state.SkipWithError(whole.error().text().c_str());
      break;
    }
    ++n;
  }
  // Comes before the check of n so that the directory is also removed when the loop broke off in
  // its first iteration. That check then keeps the divisions below from dividing by zero.
  fs::remove_all(*dir);
  if (n == 0) return;
  state.counters["x_baseline"] = replay / baseline;
  state.counters["snapshot_x_baseline"] = snapshot / baseline;
  std::printf(
      "%d revisions: svn log --xml -v %.3f s; ParseLog+Replay %.3f s (ratio %.2f, %.0f nodes/s over %zu "
      "nodes); Snapshot %.3f s (ratio %.2f)\n",
      revisions, baseline / n, replay / n, replay / baseline, static_cast<double>(nodes) * n / replay, nodes,
      snapshot / n, snapshot / baseline);
}
BENCHMARK(BM_Ownership)->Arg(3000)->Iterations(3)->Unit(benchmark::kSecond);

// The variable exists for its initializer, which registers the long run during static
// initialization, as the BENCHMARK macro does for the short one. Only the exact value "1" enables
// it.
const bool kLongHistory = [] {
  const char* on = std::getenv("TORVEX_BENCH_LONG_HISTORY");
  if (on && std::string_view(on) == "1") {
    benchmark::RegisterBenchmark("BM_Ownership", BM_Ownership)
        ->Arg(30000)
        ->Iterations(3)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
