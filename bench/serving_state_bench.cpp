// torvex-serving-state over a view of 1,000 active repositories (copies of
// one FSFS repository given their own UUIDs, three locks each):
// - one batch page (4 repositories, ownership caches warm) through the
//   program against the children it needs for that page (svnadmin
//   lslocks, svn info, svn log and svn info per repository) run directly: the ratio
//   "x_baseline" and "own_ms", the program's own time per page beyond
//   those children (goal: under 100 ms);
// - one v3 query against its three children the same way;
// - a sweep of all 250 pages, once: "ms_per_page".
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "bench/ratio.hpp"
#include "bench/server_file.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/reservation/v1/batch.hpp"
#include "pkg/reservation/v1/scope.hpp"

namespace {

namespace base = torvex::base;
namespace bench = torvex::bench;
namespace v1 = torvex::reservation::v1;
namespace fs = std::filesystem;

// Runs a built program as a child process and times its answers against the svn and svnadmin
// commands in Children, run directly. The fixture is built once: a configuration, 1,000 copies of
// a model repository, the authority records and a client view, from which it takes the scope
// digest that each page request carries. Page returns the cursor for the next request, and the
// sweep follows it until it is empty. Any failed step aborts through Die, so the measured
// operations need no error path.
constexpr const char* kProgram = TORVEX_SERVING_STATE_PATH;
constexpr const char* kClient = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kRealm = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr int kRepositories = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Makes missing parent directories first, which is how etc below the fixture directory comes to
// exist.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd || base::WriteAll(fd->get(), text)) Die("write " + path);
}

// Returns the captured standard output, at most 64 MiB. Two failures are told apart: no result at
// all, and a command that ran but ended in an error, where its standard error joins the message.
// Both abort.
std::string Run(const std::string& path, std::vector<std::string> args,
                const std::string& input = "") {
  base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  // A fixed environment keeps the caller's settings out of the timing, and the UTF-8 locale lets
  // svn handle the file names outside ASCII.
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "TZ=UTC"};
  cmd.stdin_from = base::Input::Bytes(input);
  cmd.stdout_to = base::Output::Capture(64 << 20);
  base::Result<base::CommandResult> ran = cmd.run(base::Background());
  if (!ran || ran->error()) {
    Die(path + " " + (cmd.args.empty() ? "" : cmd.args[0]) + " failed: " +
        (ran ? ran->error().text() + ran->stderr_data : ran.error().text()));
  }
  return ran->stdout_data;
}

// An id is 36 characters, so 37 bytes leave room for the terminator. The number is padded to
// twelve digits, so 7 ends in 000000000007 and the ids sort in numeric order.
std::string RepoID(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "5a5a5a5a-0000-4000-8000-%012d", n);
  return id;
}

class Fixture {
 public:
  // The order matters: the commit and the locks must be in the model before it is copied, since
  // the copies inherit them, and the client record comes after the loop because it needs the full
  // list of repositories.
  Fixture() {
    base::Result<std::string> dir = base::MakeTempDir("serving-state-bench-");
    if (!dir) Die(dir.error().text());
    d_ = *dir;
    const std::string act = d_ + "/act";
    fs::create_directories(act);
    Write(d_ + "/pepper", "cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=\n");
    config_ = d_ + "/etc/server.json";
    Write(config_,
          bench::ServerFileText(d_, "/usr/local/libexec/torvex/torvex-client-entry"));

    // One repository with a few files and three locks, copied.
    const std::string model = d_ + "/model";
    const std::string wc = d_ + "/model-wc";
    Run("/usr/bin/svnadmin", {"create", model});
    Run("/usr/bin/svn", {"checkout", "-q", "file://" + model, wc});
    fs::create_directories(wc + "/docs");
    for (const char* name : {"docs/plan.txt", "docs/a b.txt", "Zażółć gęślą.txt", "notes.txt"}) {
      Write(wc + "/" + name, std::string(name) + "\n");
    }
    Run("/usr/bin/svn", {"add", "-q", wc + "/docs", wc + "/Zażółć gęślą.txt", wc + "/notes.txt"});
    // The only commit, so every copy has revision 1 as its head, which is the range that Children
    // asks svn log for.
    Run("/usr/bin/svn", {"commit", "-q", "-m", "files", "--username", kClient, wc});
    // Three of the four files are locked. Their names and the lock comment bring in a space,
    // letters outside ASCII and a line break, so the answers must carry such text.
    for (const char* name : {"docs/plan.txt", "docs/a b.txt", "Zażółć gęślą.txt"}) {
      Run("/usr/bin/svn", {"lock", "-q", "-m", "editing\nsince monday", "--username", kClient,
                           wc + "/" + name});
    }
    torvex::repoworker::testing::AuthorityRecords records(act + "/wc");
    records.Realm(kRealm, "acme");
    std::vector<torvex::clientview::Repository> listed;
    for (int i = 0; i < kRepositories; ++i) {
      const std::string id = RepoID(i);
      const std::string repo = d_ + "/repos/" + id;
      fs::create_directories(d_ + "/repos");
      fs::copy(model, repo, fs::copy_options::recursive);
      // Without a UUID argument svnadmin makes a new one; otherwise all copies would share the
      // model's.
      Run("/usr/bin/svnadmin", {"setuuid", repo});
      records.Repository(id, kRealm);
      torvex::clientview::Repository r;
      r.repo_id = id;
      r.display_name = "Repository " + std::to_string(i);
      r.url = torvex::repoworker::testing::RepoURL(id);
      r.access = "rw";
      r.state = "active";
      r.owner_realm_id = kRealm;
      listed.push_back(r);
      ids_.push_back(id);
    }
    records.Client(kClient, kRealm, "normal", "desktop", listed);
    const std::string view_path = records.ViewPath(kClient);
    base::Result<base::Fd> fd = base::OpenFile(view_path, O_RDONLY);
    base::Result<std::string> text = base::ReadAll(fd->get(), 4 << 20);
    base::Result<torvex::clientview::View> view = torvex::clientview::Decode(*text);
    if (!view) Die(view.error().text());
    // The digest is taken from the view as stored on disk, and "bench" repeats the server_id that
    // ServerFileText writes.
    scope_ = *v1::ScopeDigest("bench", *view, v1::ScopeListsOf(*text));
  }
  ~Fixture() { fs::remove_all(d_); }

  // One batch answer for the page after `after`; its next cursor.
  std::string Page(const std::string& after) const {
    v1::BatchRequest request;
    request.schema = std::string(v1::kBatchSchemaV2);
    request.scope = scope_;
    request.after = after;
    const std::string out = Run(kProgram, {"-config", config_, kClient},
                                *base::json::EncodeCompact(request));
    v1::BatchResponse response;
    // Decode yields an error that tests true on failure. Exactly four entries are demanded even of
    // the last page, which holds because 1,000 divides by 4; another repository count could break
    // it.
    if (base::json::Decode(out, response) || response.entries.size() != 4) Die("page: " + out);
    return response.next;
  }

  // The id is put into the JSON unescaped, which works because RepoID makes only hex digits and
  // hyphens. The answer is not decoded, only searched for the ownership key.
  void V3(const std::string& repo) const {
    const std::string out =
        Run(kProgram, {"-config", config_, kClient},
            R"({"schema":"torvex.reservation/v3","include_storage_write":true,"repo_id":")" + repo +
                "\"}");
    if (out.find("\"path_ownership\"") == std::string::npos) Die("v3: " + out);
  }

  // The children one repository's v3 result needs, run directly: the lock
  // listing, and the ownership snapshot's head, authors and head again.
  void Children(const std::string& repo) const {
    const std::string path = d_ + "/repos/" + repo;
    Run("/usr/bin/svnadmin", {"lslocks", path});
    Run("/usr/bin/svn", {"info", "--xml", "-r", "HEAD", "file://" + path + "@"});
    // Both the range and the peg are revision 1, the only one with changes in these repositories.
    Run("/usr/bin/svn", {"log", "--xml", "--quiet", "-r", "1:1", "file://" + path + "@1"});
    Run("/usr/bin/svn", {"info", "--xml", "-r", "HEAD", "file://" + path + "@"});
  }

  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::string d_;
  std::string config_;
  std::string scope_;
  std::vector<std::string> ids_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Uses a small fixed number of runs, since each operation starts several processes and the rounds
// of 100 in TimeNs would take far too long.
double MeanNs(int runs, const std::function<void()>& op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) op();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

void BM_BatchPage(benchmark::State& state) {
  Fixture& f = Shared();
  f.Page("");  // ownership caches of the first page warm
  // Four commands for each of four repositories make 16 processes per page, run one after another.
  const double children = MeanNs(5, [&] {
    for (int i = 0; i < 4; ++i) f.Children(f.ids()[i]);
  });
  const double per = bench::MeasureAgainst(state, children, [&] {
    f.Page("");
    return true;
  });
  state.counters["children_ms"] = children / 1e6;
  // Both values are nanoseconds, so 90e6 per page with 60e6 for the children gives 30 ms. The
  // result turns negative if the program finishes sooner than the children do in sequence.
  state.counters["own_ms"] = (per - children) / 1e6;
}
BENCHMARK(BM_BatchPage)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_V3Query(benchmark::State& state) {
  Fixture& f = Shared();
  // An untimed first query, so the measured ones do not include any first-time work for this
  // repository.
  f.V3(f.ids()[0]);
  const double children = MeanNs(5, [&] { f.Children(f.ids()[0]); });
  const double per = bench::MeasureAgainst(state, children, [&] {
    f.V3(f.ids()[0]);
    return true;
  });
  state.counters["children_ms"] = children / 1e6;
  state.counters["own_ms"] = (per - children) / 1e6;
}
BENCHMARK(BM_V3Query)->Unit(benchmark::kMillisecond)->Iterations(20);

// All 250 pages once, the caches of most pages cold.
void BM_Sweep(benchmark::State& state) {
  // Fetched before the clock starts, so building the fixture is not counted in the sweep.
  Fixture& f = Shared();
  int pages = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string after;
    // The empty cursor both asks for the first page and marks the end, so the test has to come
    // after the call; a test at the top would stop before the first page.
    do {
      after = f.Page(after);
      ++pages;
    } while (!after.empty());
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["pages"] = pages;
  // 1,000 repositories at four a page make 250 pages, so a sweep of 25,000 ms is reported as 100.
  state.counters["ms_per_page"] = ms / pages;
}
// One iteration only: a second sweep would find the caches filled by the first.
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
