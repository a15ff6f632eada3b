// The runner against a native helper of our own (tests/helpers), doing its
// work with the real svn on a real FSFS repository.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/native_failure.hpp"
#include "pkg/client/native_output.hpp"
#include "pkg/client/native_pull.hpp"
#include "pkg/client/native_trace.hpp"
#include "pkg/errcat/fault.hpp"

namespace torvex::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Environment variables are process-wide, so SetUp and TearDown both clear this list; one left out
// of it would carry over into the next test.
const char* const kStandinVars[] = {"TORVEX_STANDIN_LOG",      "TORVEX_STANDIN_ENVLOG",
                                    "TORVEX_STANDIN_FEATURES", "TORVEX_STANDIN_STDERR",
                                    "TORVEX_STANDIN_RECEIPT",  "TORVEX_STANDIN_PIDFILE",
                                    "TORVEX_STANDIN_MODE"};

// A file that doesn't exist reads as empty, so a test can poll the log before the helper has
// written it.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only whole lines count, so an entry that merely contains the text is not counted.
int Count(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Gone, or a zombie nobody reaped yet.
bool Dead(pid_t pid) {
  // Waits up to 400 times 5 ms, about 2 s, because a killed process doesn't vanish at once.
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // state is found from the last closing one. In "42 (a) b) Z" that is at index 8, and the state
    // letter is at 10.
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

class NativeRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kStandinVars) ::unsetenv(v);
    base::Result<std::string> d = base::MakeTempDir("native-runner-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    helper_ = dir_ + "/native-svn";
    fs::copy_file(TORVEX_NATIVE_STANDIN, helper_);
    log_ = dir_ + "/log";
    ::setenv("TORVEX_STANDIN_LOG", log_.c_str(), 1);
    ::setenv("TORVEX_STANDIN_FEATURES", "cat,info,pull_pause_v1", 1);
  }
  void TearDown() override {
    for (const char* v : kStandinVars) ::unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<execClient> Client(Options o = {}) {
    if (o.NativeSVNPath.empty()) o.NativeSVNPath = helper_;
    auto c = std::make_unique<execClient>(o);
    // A fresh cache for each client keeps a probe of one from answering for another, and stays
    // clear of the process-wide cache.
    c->featureCache = std::make_shared<nativeFeatureCache>();
    return c;
  }

  // file:///<dir>/repo with "f" (9 bytes) in revision 1.
  std::string Repo() {
    const std::string repo = dir_ + "/repo";
    // EXPECT and not ASSERT, which can't be used in a function that returns a value.
    EXPECT_EQ(std::system(("/usr/bin/svnadmin create " + repo).c_str()), 0);
    const std::string url = "file://" + repo;
    EXPECT_EQ(std::system(("printf 123456789 | /usr/bin/svnmucc -m add -- put - " + url + "/f >/dev/null").c_str()), 0);
    return url;
  }

  base::Result<base::json::Value> Run(execClient& c, std::vector<std::string> args,
                                      const base::Context& ctx = {}, base::Duration limit = std::chrono::seconds(20)) {
    return c.nativeCommandInput(ctx, "", limit, std::nullopt, args);
  }

  std::string dir_, helper_, log_;
};

// A receipt is read even when the process exits with an error, so code 170013 still maps to its
// key. The same receipt with ssh's refusal on stderr gives auth.failed, so there the stderr text
// outranks the code. With 155004 ahead of 170013, the busy key is the one reported.
TEST_F(NativeRunner, FailedRunsAndReceipts) {
  struct Case {
    std::string mode, receipt, stderr_text;
    std::string want_text;  // contained in the error text
    std::string want_key;   // catalogue key, when mapped
  } cases[] = {
      {"big", "", "", "output truncated", ""},
      {"", R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":1,"message":"a"},{"code":2,"message":"b"}]})",
       "", "native SVN \"commit\": E1: a; E2: b", ""},
      {"", R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":155004,"message":"busy"},{"code":170013,"message":"x"}]})",
       "", "[", "sync.working_copy_busy"},
      {"exit1", R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":170013,"message":"x"}]})", "",
       "process: exit status 1", "net.unreachable"},
      {"exit1", R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":170013,"message":"x"}]})",
       "ssh: Permission denied (publickey).\n", "", "auth.failed"},
      {"empty", "", "", "native SVN \"commit\" returned invalid JSON: unexpected end of JSON input\n", ""},
  };
  for (const Case& c : cases) {
    ::setenv("TORVEX_STANDIN_MODE", c.mode.c_str(), 1);
    ::setenv("TORVEX_STANDIN_RECEIPT", c.receipt.c_str(), 1);
    ::setenv("TORVEX_STANDIN_STDERR", c.stderr_text.c_str(), 1);
    // The three variables are set anew for each case, so nothing of the previous case is left.
    auto client = Client();
    base::Result<base::json::Value> r = Run(*client, {"commit"});
    ASSERT_FALSE(r) << c.mode << c.receipt;
    EXPECT_NE(r.error().text().find(c.want_text), std::string::npos) << r.error().text();
    const errcat::Fault* fault = r.error().as<errcat::Fault>();
    EXPECT_EQ(fault ? fault->Key : "", c.want_key) << r.error().text();
    if (c.mode == "empty") {
      EXPECT_EQ(r.error().text(), c.want_text);
    }
  }
}

TEST_F(NativeRunner, InvalidCommands) {
  Options o;
  o.NativeSVNPath = "native-svn";
  auto relative = Client(o);
  base::Result<base::json::Value> r = Run(*relative, {"cat"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native SVN: invalid executable, directory or command");
  auto client = Client();
  r = Run(*client, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native SVN: invalid executable, directory or command");
  r = client->nativeCommandInput({}, "rel/dir", std::chrono::seconds(5), std::nullopt, {"cat"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native SVN: invalid executable, directory or command");
  base::Result<nativeInfoEntry> info = client->nativeInfo({}, "wc", "");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "native SVN: explicit absolute executable and WC required");
  // The helper writes this log when it runs, so its absence shows that none of the calls above
  // started a process.
  EXPECT_FALSE(fs::exists(log_));

  // An ended context gets past the argument check and the client's lock and is first noticed while
  // waiting for a slot. The cancel can still be found inside the wrapped error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  r = Run(*client, {"cat"}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native SVN cat waiting for process slot: context canceled");
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
}

TEST_F(NativeRunner, CatToChecksTheReceipt) {
  const std::string url = Repo();
  const std::string out = dir_ + "/payload";
  auto client = Client();
  ASSERT_FALSE(client->CatTo({}, url + "/f", out));
  EXPECT_EQ(Read(out), "123456789");

  // The file holds 9 bytes while the receipt is dictated. The claim of 10 parses and then fails
  // against the file; the other three fail in parseNativeBytes, even "9" in quotes, which has the
  // right number but the wrong type.
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"10", "native cat size does not match receipt"},
      {"1.5", "native SVN: invalid bytes receipt"},
      {"-1", "native SVN: invalid bytes receipt"},
      {"\"9\"", "native SVN: invalid bytes receipt"},
  };
  for (const Case& c : cases) {
    ::setenv("TORVEX_STANDIN_RECEIPT", (R"({"schema":"torvex.native-svn/v1","ok":true,"bytes":)" + c.bytes + "}").c_str(), 1);
    EXPECT_EQ(client->CatTo({}, url + "/f", out).text(), c.want) << c.bytes;
  }
  ::unsetenv("TORVEX_STANDIN_RECEIPT");

  // svn's own failure comes back through the receipt's entries.
  base::Error err = client->CatTo({}, url + "/missing", out);
  ASSERT_TRUE(err);
  // The same error gives both the helper's entries and the catalogue fault, so mapping a failure
  // doesn't hide its details.
  const NativeFailure* failure = err.as<NativeFailure>();
  ASSERT_NE(failure, nullptr) << err.text();
  ASSERT_FALSE(failure->Entries.empty());
  EXPECT_NE(err.text().find("'/missing' path not found"), std::string::npos) << err.text();
  const errcat::Fault* fault = err.as<errcat::Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->Key, "commit.not_versioned");
  EXPECT_EQ(fault->Details.at("native_code"), "E200009");

  // Removed so that the check below proves the ssh refusals came before any process. The second
  // URL shows that the scheme is matched without regard to case.
  fs::remove(log_);
  err = client->CatTo({}, "svn+ssh://127.0.0.1/repo/f", out);
  EXPECT_EQ(err.text(), "svn+ssh transport requires an installation identity and pinned known_hosts");
  err = client->CatTo({}, "SVN+SSH://127.0.0.1/repo/f", out);
  EXPECT_EQ(err.text(), "svn+ssh transport requires an installation identity and pinned known_hosts");
  EXPECT_FALSE(fs::exists(log_));

  // Built without Client(), which would fill in the helper's path.
  auto disabled = std::make_unique<execClient>(Options{});
  EXPECT_EQ(disabled->CatTo({}, url + "/f", out).text(), "native cat is not enabled on this platform");
}

TEST_F(NativeRunner, TimeLimitKillsTheWholeGroup) {
  const std::string pidfile = dir_ + "/pids";
  ::setenv("TORVEX_STANDIN_PIDFILE", pidfile.c_str(), 1);
  ::setenv("TORVEX_STANDIN_MODE", "sleep", 1);
  auto client = Client();
  const auto start = steady_clock::now();
  // The limit is 300 ms; the bound of 2500 ms on the whole call leaves room for a wait of up to 2
  // s on output still held open.
  base::Result<base::json::Value> r = Run(*client, {"cat"}, {}, milliseconds(300));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context deadline exceeded"), std::string::npos) << r.error().text();
  EXPECT_LT(took, milliseconds(2500));
  // The process named in the pid file must be gone as well; a kill of the helper alone could leave
  // it running.
  const pid_t holder = std::stoi(Read(pidfile));
  EXPECT_TRUE(Dead(holder)) << holder;
}

TEST_F(NativeRunner, LastGroupKillComesBeforeTheReap) {
  const std::string pidfile = dir_ + "/pids";
  ::setenv("TORVEX_STANDIN_PIDFILE", pidfile.c_str(), 1);
  ::setenv("TORVEX_STANDIN_MODE", "linger", 1);
  auto client = Client();
  std::vector<std::string> order;
  pid_t leader = -1;
  // Replaces the client's own hook, so it has to do the kill too, or the process holding the
  // output could live on.
  client->finalGroupKill = [&](pid_t group) {
    leader = group;
    std::ifstream stat("/proc/" + std::to_string(group) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    // State Z means the leader has exited but is not reaped, so its pid, which names the group,
    // can't have passed to another process.
    order.push_back(close != std::string::npos && line[close + 2] == 'Z' ? "kill unreaped" : "kill other");
    (void)base::KillProcessGroup(group, SIGKILL);
  };
  const auto start = steady_clock::now();
  base::Result<base::json::Value> r = Run(*client, {"cat"});
  const auto took = steady_clock::now() - start;
  order.push_back("returned");
  // A descendant holding the output keeps the wait for at most 2 s after
  // the helper's exit.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("WaitDelay"), std::string::npos) << r.error().text();
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(order, (std::vector<std::string>{"kill unreaped", "returned"}));
  // A zombie would still have its entry under /proc, so a missing one shows that the leader was
  // reaped.
  EXPECT_NE(::access(("/proc/" + std::to_string(leader)).c_str(), F_OK), 0);
  EXPECT_TRUE(Dead(std::stoi(Read(pidfile))));
}

TEST_F(NativeRunner, ManagedHelperRunsPinned) {
  const std::string managed = dir_ + "/managed-v1";
  const std::string image = managed + "/" + std::string(64, 'e');
  fs::create_directories(image);
  fs::copy_file(TORVEX_NATIVE_STANDIN, image + "/native-svn");
  Options o;
  o.NativeSVNPath = image + "/native-svn";
  auto client = Client(o);
  ::setenv("TORVEX_STANDIN_MODE", "slow-version", 1);
  // flock -n gives up at once with status 1 when the lock is held, and otherwise passes on the 0
  // of /bin/true. A result of -1 means flock itself could not be run.
  auto exclusive = [&] {
    base::Command c;
    c.path = "/usr/bin/flock";
    c.args = {"-n", "-x", managed + "/.pin-" + std::string(64, 'e'), "/bin/true"};
    base::Result<base::CommandResult> r = c.run(base::Background());
    return r ? r->state.exit_code : -1;
  };
  // slow-version keeps the helper alive long enough to try the lock. The loop waits for the log
  // entry, so the try comes once the helper is running and not before the pin is taken.
  std::jthread run([&] { EXPECT_TRUE(Run(*client, {"--version"})); });
  while (Count(Read(log_), "--version") == 0) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(exclusive(), 1);
  run.join();
  EXPECT_EQ(exclusive(), 0);
}

TEST_F(NativeRunner, OneCommandAtATimePerClient) {
  ::setenv("TORVEX_STANDIN_MODE", "slow-version", 1);
  auto client = Client();
  auto other = Client();
  const auto start = steady_clock::now();
  {
    // Each jthread joins at the end of the block, so the time is taken after both commands are
    // done. Taking turns on the client's lock makes them last at least 600 ms together.
    std::jthread a([&] { EXPECT_TRUE(Run(*client, {"--version"})); });
    std::jthread b([&] { EXPECT_TRUE(Run(*client, {"--version"})); });
  }
  EXPECT_GE(steady_clock::now() - start, milliseconds(600));
  // Two clients run side by side.
  const auto both = steady_clock::now();
  {
    std::jthread a([&] { EXPECT_TRUE(Run(*client, {"--version"})); });
    std::jthread b([&] { EXPECT_TRUE(Run(*other, {"--version"})); });
  }
  // Run in turn, the two would need at least 600 ms, so less than 590 ms proves an overlap.
  EXPECT_LT(steady_clock::now() - both, milliseconds(590));
}

TEST_F(NativeRunner, ProgressLinesWithProgressFlag) {
  ::setenv("TORVEX_STANDIN_STDERR",
           "torvex-progress\tbytes\t100\ntorvex-progress\tbytes\t50\ntorvex-progress\tother\nplain line\n", 1);
  ::setenv("TORVEX_STANDIN_MODE", "exit1", 1);
  std::vector<CommitProgress> reports;
  // Progress needs both this callback in the context and the --progress flag; the second run below
  // has only the callback.
  const base::Context ctx = base::Background().with_value<commitProgressKey>(
      std::make_shared<const ProgressCallback>([&](const CommitProgress& p) { reports.push_back(p); }));
  auto client = Client();
  base::Result<base::json::Value> r = Run(*client, {"commit", "--progress"}, ctx);
  ASSERT_FALSE(r);
  const NativeFailure* failure = r.error().as<NativeFailure>();
  ASSERT_NE(failure, nullptr) << r.error().text();
  // The progress lines are kept out of the error text, even the one that is not about bytes. The
  // count of 50 after 100 gives no report of its own, so the only one carries 100.
  EXPECT_EQ(failure->Stderr, "plain line");
  EXPECT_EQ(reports, (std::vector<CommitProgress>{{0, 100}}));

  // Without the flag the lines are plain error output.
  reports.clear();
  r = Run(*client, {"commit"}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(reports.empty());
  EXPECT_NE(r.error().as<NativeFailure>()->Stderr.find("torvex-progress\tbytes\t100"), std::string::npos);
}

TEST_F(NativeRunner, InfoOfARealWorkingCopy) {
  const std::string url = Repo();
  const std::string wc = dir_ + "/wc";
  ASSERT_EQ(std::system(("/usr/bin/svn checkout -q " + url + " " + wc).c_str()), 0);
  auto client = Client();
  base::Result<nativeInfoEntry> info = client->nativeInfo({}, wc, "");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->URL, url);
  EXPECT_EQ(info->ReposRootURL, url);
  EXPECT_EQ(info->Kind, "dir");
  EXPECT_EQ(info->Revision, 1);
  EXPECT_FALSE(info->ReposUUID.empty());
  info = client->nativeInfo({}, wc, "f");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Kind, "file");
  EXPECT_EQ(info->URL, url + "/f");
  EXPECT_EQ(info->LastChangedRev, 1);
}

TEST_F(NativeRunner, MutatingVerbsPassTheBarrierOnce) {
  int begun = 0, finished = 0;
  Options o;
  // The counters are captured by reference, so they show how often the barrier was passed and
  // whether it was finished by the time Run returned.
  o.BeginMutation = [&]() -> std::function<void()> {
    ++begun;
    return [&] { ++finished; };
  };
  auto client = Client(o);
  ASSERT_TRUE(Run(*client, {"commit"}));
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(finished, 1);
  ::setenv("TORVEX_STANDIN_MODE", "empty", 1);
  // The command fails on its receipt, yet the barrier is finished all the same.
  ASSERT_FALSE(Run(*client, {"remote-file-delete"}));
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(finished, 2);
  ASSERT_FALSE(Run(*client, {"cat"}));
  EXPECT_EQ(begun, 2);
  // A barrier without a finish function is fine.
  o.BeginMutation = [&]() -> std::function<void()> {
    ++begun;
    return {};
  };
  auto bare = Client(o);
  ASSERT_FALSE(Run(*bare, {"lock"}));
  EXPECT_EQ(begun, 3);
}

TEST_F(NativeRunner, EnvironmentAndDirectory) {
  const std::string envlog = dir_ + "/env";
  ::setenv("TORVEX_STANDIN_ENVLOG", envlog.c_str(), 1);
  ::setenv("torvex_svn_pull_pause", "/tmp/stale", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  Options o;
  o.SSHIdentityFile = "/k/id";
  o.SSHKnownHosts = "/k/known_hosts";
  auto client = Client(o);
  base::Result<base::json::Value> r = client->nativeCommandInput({}, dir_, std::chrono::seconds(5), std::nullopt, {"status"});
  ::unsetenv("torvex_svn_pull_pause");
  ::unsetenv("LC_ALL");
  // ASSERT leaves the test at once on failure, so the two variables are unset before it.
  ASSERT_TRUE(r) << r.error().text();
  const std::string env = Read(envlog);
  EXPECT_EQ(Count(env, "cwd=" + dir_), 1) << env;
  // Exactly one LC_ALL is left, so the inherited value was replaced and not joined by a second
  // one.
  EXPECT_EQ(Count(env, "LC_ALL=C.UTF-8"), 1) << env;
  EXPECT_EQ(env.find("de_DE"), std::string::npos);
  EXPECT_EQ(env.find("torvex_svn_pull_pause"), std::string::npos);
  EXPECT_EQ(Count(env, "SVN_SSH=" + client->ssh_command()), 1) << env;
}

TEST_F(NativeRunner, TracesOfOneCommand) {
  auto queue = std::make_shared<NativeTraceQueue>(32);
  auto link = std::make_shared<nativeTraceLink>();
  link->token = "t1";
  link->events = queue;
  const base::Context ctx = base::Background().with_value<nativeTraceKey>(link);
  auto client = Client();
  ::setenv("TORVEX_STANDIN_MODE", "exit1", 1);
  // The tracer doesn't know this verb, so its events carry other in place of the name.
  ASSERT_FALSE(Run(*client, {"remote_thing"}, ctx));
  std::vector<std::string> seen;
  for (const NativeCommandTrace& e : queue->drain()) {
    seen.push_back(e.Phase + " " + e.Outcome);
    EXPECT_EQ(e.Operation, "other");
    EXPECT_EQ(e.Token, "t1");
  }
  // Each wait ends before the next phase begins, in the order nativeCommandInput takes things: the
  // client's lock, the shared budget, the process.
  EXPECT_EQ(seen, (std::vector<std::string>{"client_wait begin", "client_wait ok", "budget_wait begin",
                                            "budget_wait ok", "process begin", "process error"}));
}

TEST_F(NativeRunner, CapabilityProbeOncePerImage) {
  ::setenv("TORVEX_STANDIN_MODE", "slow-version", 1);
  auto client = Client();
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  // The callers come while the slow probe is under way and share its answer, hence a single
  // --version in the log.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (!client->nativeRequireFeature({}, "cat")) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(Count(Read(log_), "--version"), 1);
  // A feature that is lacking is answered from the cache too, without a new probe.
  EXPECT_EQ(client->nativeRequireFeature({}, "commit").text(),
            "native SVN helper lacks commit; upgrade helper before mutation");
  EXPECT_EQ(Count(Read(log_), "--version"), 1);

  // A replaced helper file is probed again.
  fs::copy_file(TORVEX_NATIVE_STANDIN, dir_ + "/next");
  // The path stays the same and only the file behind it changes, so the cache has to look at the
  // file and not just the path.
  fs::rename(dir_ + "/next", helper_);
  EXPECT_FALSE(client->nativeRequireFeature({}, "cat"));
  EXPECT_EQ(Count(Read(log_), "--version"), 2);
}

TEST_F(NativeRunner, PullPause) {
  auto client = Client();
  const std::string url = Repo();
  // Without the capability: refused before any update starts.
  {
    ::setenv("TORVEX_STANDIN_FEATURES", "cat", 1);
    // Has its own client and cache, since a cached answer without the feature would outlive the
    // change of the variable below.
    auto plain = Client();
    auto [fired, fire] = base::WithCancel(base::Background());
    base::Result<base::json::Value> r = Run(*plain, {"update"}, runtime::WithPullPause({}, fired));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "native SVN helper lacks pull_pause_v1; upgrade helper before mutation");
    EXPECT_EQ(Count(Read(log_), "update"), 0);
    ::setenv("TORVEX_STANDIN_FEATURES", "cat,pull_pause_v1", 1);
  }
  // Fired before the command: no process.
  {
    auto [fired, fire] = base::WithCancel(base::Background());
    // pullSignal sees the fired signal before it asks for the feature, so not even a probe is run
    // for this call.
    fire();
    base::Result<base::json::Value> r = Run(*client, {"update"}, runtime::WithPullPause({}, fired));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrPullPaused);
    EXPECT_EQ(Count(Read(log_), "update"), 0);
  }
  // A helper that answers 200015, and one that ignores the request.
  for (const char* mode : {"", "ignore-pause"}) {
    ::setenv("TORVEX_STANDIN_MODE", mode, 1);
    auto [fired, fire] = base::WithCancel(base::Background());
    std::jthread pauser([fire = fire] {
      std::this_thread::sleep_for(milliseconds(300));
      fire();
    });
    const auto start = steady_clock::now();
    base::Result<base::json::Value> r = Run(*client, {"update"}, runtime::WithPullPause({}, fired));
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(r) << mode;
    EXPECT_TRUE(r.error() == ErrPullPaused) << mode << ": " << r.error().text();
    if (std::string(mode) == "ignore-pause") {
      // The helper is given time to stop by itself before it is forced: 2200 ms less the 300 ms
      // before the request leaves at least 1900 ms.
      EXPECT_GE(took, milliseconds(2200));
      EXPECT_LT(took, milliseconds(4500));
    } else {
      // Too short for the forced stop, so the helper's own answer ended the run.
      EXPECT_LT(took, milliseconds(2000));
    }
  }
  const std::string log = Read(log_);
  // One probe for each of the two clients' caches.
  EXPECT_EQ(Count(log, "--version"), 2);
  EXPECT_NE(log.find("mailbox 0"), std::string::npos) << log;
  // Another verb ignores the signal.
  ::setenv("TORVEX_STANDIN_MODE", "", 1);
  // status is not a pull verb, so pullSignal returns no signal, and even one that has fired
  // doesn't stop the command.
  auto [fired, fire] = base::WithCancel(base::Background());
  fire();
  EXPECT_TRUE(Run(*client, {"status"}, runtime::WithPullPause({}, fired)));
}

}  // namespace
}  // namespace torvex::client
